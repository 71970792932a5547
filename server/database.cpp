#include "server/database.h"

#include <chrono>

#include "common/text.h"
#include "server/console.h"
#include "server/db_password.h"
#include "server/leftovers.h"
#include "server/log.h"
#include "server/log_rotation.h"
#include "server/port_probe.h"

namespace pelluvia {

namespace {

// The server reads a backslash in an option value as the start of an escape ("\r" in
// "...\runtime" would become a carriage return), so every backslash is written twice.
std::string escapeOptionValue(std::string_view path) {
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '\\') out += '\\';
    }
    return out;
}

void initialiseDataFolder(const LaunchLayout& layout) {
    printLine("First run \u2014 setting up the database (this takes a minute)...");
    logf("First run \u2014 initializing database data directory at %s", layout.dbDataDir);
    mustWritable("create the database data folder", layout.dataRoot, createDirectories(layout.dbDataDir));

    std::string output;
    const MaybeError error = createDatabaseFolder(layout, layout.dbDataDir, output);
    logf("mysql_install_db output:\n%s", output);
    if (error) {
        fatal(layout.logsDir, "Could not set up the database.\n\n%v\n\nDetails were written to:\n%s", *error,
              layout.launcherLog);
    }
}

void createApplicationDatabase(const LaunchLayout& layout) {
    ProcessSpec createDbCmd;
    createDbCmd.program = layout.mysqlPath;
    createDbCmd.arguments = clientOptionArguments(layout);
    createDbCmd.arguments.insert(createDbCmd.arguments.end(), {
        "-h" + std::string(LaunchLayout::dbHost),
        "-P" + std::string(LaunchLayout::dbPort),
        "-u" + std::string(LaunchLayout::dbUser),
        "-e",
        "CREATE DATABASE IF NOT EXISTS `" + std::string(LaunchLayout::dbName) + "` CHARACTER SET utf8mb4;",
    });
    const CapturedOutput result = captureProcess(createDbCmd);
    // The start goes on: the application reports a missing database itself, and the server is up.
    if (result.error) logf("warning: could not confirm the database exists: %v %s", *result.error, result.output);
}

}  // namespace

std::string iniContent(const LaunchLayout& layout) {
    return iniContentFor(layout, layout.dbDataDir, LaunchLayout::dbPort, databaseFilesDir(layout));
}

std::string iniContentFor(const LaunchLayout& layout, const std::string& dataDir, std::string_view port,
                          const std::string& filesDir) {
    // secure_file_priv: the server reads and writes files (LOAD DATA, SELECT ... INTO OUTFILE) in
    // that one folder only, never elsewhere on the computer.
    return format("[mysqld]\nbasedir=%s\ndatadir=%s\nport=%s\nbind-address=127.0.0.1\nsecure_file_priv=%s\n",
                  escapeOptionValue(layout.mysqlBaseDir), escapeOptionValue(dataDir), port,
                  escapeOptionValue(filesDir));
}

MaybeError createDatabaseFolder(const LaunchLayout& layout, const std::string& dataDir, std::string& output) {
    if (MaybeError error = createDirectories(dataDir)) return error;
    ProcessSpec installTool;
    installTool.program = layout.installDbPath;
    installTool.arguments = {"--datadir=" + dataDir, "--default-user"};
    CapturedOutput result = captureProcess(installTool);
    output = std::move(result.output);
    return result.error;
}

std::optional<File> openServerLog(const std::string& path) {
    // A log over its limit is set aside first; should that fail, the server appends to it as before.
    if (MaybeError error = rotateLog(path)) logf("warning: could not set the full log aside: %v", *error);
    Result<File> file = openForAppend(path);
    if (!file) return std::nullopt;
    return std::move(*file);
}

RunningServer startDatabase(const LaunchLayout& layout, bool firstRun) {
    if (firstRun) initialiseDataFolder(layout);

    mustWritable("create the database's files folder", layout.dataRoot, createDirectories(databaseFilesDir(layout)));
    mustWritable("write my.ini", layout.dataRoot, writeWholeFile(layout.myIni, iniContent(layout)));

    std::optional<File> output = openServerLog(layout.mysqldLog);
    ProcessSpec server;
    server.program = layout.mysqldPath;
    server.arguments = {"--defaults-file=" + layout.myIni};
    server.outputFile = output ? &*output : nullptr;

    printLine("Starting the database engine...");
    logf("Starting mysqld: %s --defaults-file=%s", layout.mysqldPath, layout.myIni);
    Result<ChildProcess> mysqldCmd = startProcess(server);
    must("start the database engine", mysqldCmd ? MaybeError() : MaybeError(mysqldCmd.error()));

    // Our own server must be the one that answers: one that has ended ends the wait at once, and
    // an answer from another program's socket ends the start.
    if (!waitForOwnServer(*mysqldCmd, LaunchLayout::dbPort, std::chrono::seconds(60), layout.logsDir)) {
        fatal(layout.logsDir, "The database did not start within 60 seconds.\n\nDetails were written to:\n%s",
              layout.mysqldLog);
    }
    logf("Database is up on port %s", LaunchLayout::dbPort);

    createApplicationDatabase(layout);
    return RunningServer{std::move(*mysqldCmd), std::move(output)};
}

}  // namespace pelluvia

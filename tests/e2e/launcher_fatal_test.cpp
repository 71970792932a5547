// Every way the database and web server stages end a start, through the launcher binary with
// stand-ins: the exact console block, whether it names the logs folder, the log's last entries,
// and exit status 1. The fatal path stops no server: those left running are killed by the
// install's clean-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/error.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

const std::string firstRunLine = "First run \u2014 setting up the database (this takes a minute)...\n";
const std::string databaseLine = "Starting the database engine...\n";
const std::string webServerLine = "Starting the web server...\n";

// The log's last messages: `before` (entries just before the fatal one), then the fatal entry,
// whose message may run over several lines.
void expectLogEnd(const LaunchLayout& layout, std::vector<std::string> before, const std::string& message) {
    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    for (const std::string& line : test::splitLines("FATAL: " + message)) before.push_back(line);
    ASSERT_GE(log.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(before.size()), log.end()), before);
}

#ifdef _WIN32
constexpr uint32_t missingFolderCode = ERROR_DIRECTORY;  // a working folder that does not exist
#else
constexpr uint32_t missingFolderCode = ENOENT;
#endif

struct Expected {
    std::string before;   // the progress lines printed before the fatal block
    std::string message;
    std::string logsDir;  // the folder the block names, "" for none
    std::vector<std::string> logBefore;  // the log entries just before the fatal one
};

// The failures that come at once, before any wait.
TEST(LauncherFatal, StartFailuresWithoutAWait) {
    struct Case {
        std::string name;
        std::function<Expected(Install&, LaunchOptions&)> prepare;
    };
    const std::vector<Case> cases = {
        {"the install tool fails",
         [](Install& install, LaunchOptions& options) {
             options.behaviour["mysql_install_db"] =
                 "record,make-datadir,print:Installing system tables,print-err:ERROR: cannot write mysql.user,exit:3";
             const LaunchLayout& layout = install.layout();
             return Expected{firstRunLine,
                             "Could not set up the database.\n\nexit status 3\n\nDetails were written to:\n" +
                                 layout.launcherLog,
                             layout.logsDir,
                             {"mysql_install_db output:", "Installing system tables", "ERROR: cannot write mysql.user", ""}};
         }},
        {"the database data folder cannot be created",
         [](Install& install, LaunchOptions&) {
             const LaunchLayout& layout = install.layout();
             test::writeFile(joinPath({layout.dataRoot, "data"}), "a file where the data folder belongs");
             // The system's own words for this failure, asked the same way.
             const MaybeError error = createDirectories(layout.dbDataDir);
             EXPECT_TRUE(error.has_value() && !isAccessDenied(*error));
             return Expected{firstRunLine, "Could not create the database data folder.\n\n" + (error ? error->text : ""),
                             "", {"First run \u2014 initializing database data directory at " + layout.dbDataDir}};
         }},
        {"the database engine is missing",
         [](Install& install, LaunchOptions&) {
             const LaunchLayout& layout = install.layout();
             notFirstRun(layout);
             removePath(layout.mysqldPath);
             return Expected{databaseLine,
                             "Could not start the database engine.\n\nfork/exec " + layout.mysqldPath + ": " +
                                 systemMessage(ENOENT),
                             "",
                             {"Starting mysqld: " + layout.mysqldPath + " --defaults-file=" + layout.myIni}};
         }},
        {"PHP is missing",
         [](Install& install, LaunchOptions&) {
             const LaunchLayout& layout = install.layout();
             notFirstRun(layout);
             removePath(layout.phpPath);
             return Expected{databaseLine + webServerLine,
                             "Could not start the web server.\n\nfork/exec " + layout.phpPath + ": " + systemMessage(ENOENT),
                             "",
                             {"Starting php: " + layout.phpPath + " -S 0.0.0.0:8080 -t " + layout.appDir}};
         }},
        {"the application folder is missing",
         [](Install& install, LaunchOptions&) {
             const LaunchLayout& layout = install.layout();
             notFirstRun(layout);
             removePath(layout.appDir);
             return Expected{databaseLine + webServerLine,
                             "Could not start the web server.\n\nfork/exec " + layout.phpPath + ": " +
                                 systemMessage(missingFolderCode),
                             "",
                             {"Starting php: " + layout.phpPath + " -S 0.0.0.0:8080 -t " + layout.appDir}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        LaunchOptions options;
        const Expected expected = c.prepare(install, options);
        const LaunchResult run = runLauncher(install, options);
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(run.output, expected.before + fatalBlock(expected.message, expected.logsDir));
        expectLogEnd(install.layout(), expected.logBefore, expected.message);
    }
}

// my.ini that cannot be written: the permission advice when access was denied, the short
// message for any other cause.
TEST(LauncherFatal, MyIniThatCannotBeWritten) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    ASSERT_EQ(createDirectories(layout.myIni), std::nullopt);
    const MaybeError error = writeWholeFile(layout.myIni, "");
    ASSERT_TRUE(error.has_value());
    std::string message = "Could not write my.ini.\n\n" + error->text;
#ifdef _WIN32
    // Windows refuses to open a folder for writing with "access denied".
    EXPECT_TRUE(isAccessDenied(*error)) << error->text;
    message += "\n\nThis is almost always a Windows permissions problem, not antivirus: normal user accounts don't "
               "have write access to " +
               layout.dataRoot +
               " by default. Fix it by opening Command Prompt AS ADMINISTRATOR (right-click it \u2192 \"Run as "
               "administrator\") and running:\n\n    icacls \"" +
               layout.dataRoot +
               "\" /grant *S-1-5-11:(OI)(CI)M /T\n\nthen start Pelluvia Server again. Installer builds from now on "
               "set this up automatically, so reinstalling also fixes it for good.";
#else
    EXPECT_EQ(error->text, "open " + layout.myIni + ": " + systemMessage(EISDIR));
#endif
    const LaunchResult run = runLauncher(install);
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.output, fatalBlock(message, ""));
    expectLogEnd(layout, {"Pelluvia Server starting. Install dir: " + install.dir()}, message);
}

#ifdef _WIN32
// Held open by another program without sharing: a sharing violation, not access denied, so the
// short message only.
TEST(LauncherFatal, MyIniLockedByAnotherProgram) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    test::writeFile(layout.myIni, "[mysqld]\n");
    HANDLE lock = CreateFileW(wide(layout.myIni).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    const LaunchResult run = runLauncher(install);
    CloseHandle(lock);
    const std::string message =
        "Could not write my.ini.\n\nopen " + layout.myIni + ": " + systemMessage(ERROR_SHARING_VIOLATION);
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.output, fatalBlock(message, ""));
    EXPECT_EQ(test::readFile(layout.myIni), "[mysqld]\n");
}
#endif

// A database server that never answers: the whole minute is waited for, then the block points
// to its log; the server is left running.
TEST(LauncherFatal, DatabaseSilentForSixtySeconds) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    LaunchOptions options;
    options.behaviour["mysqld"] = "record,stamp:mysqld-started,print:mysqld: waiting for a lock on ibdata1,sleep:600000";
    RunningLauncher launcher(install, options);
    const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld");
    ASSERT_TRUE(mysqld.has_value());
    const ProcessWatch server(mysqld->pid);
    EXPECT_EQ(launcher.waitForExit(120s), std::optional<uint32_t>(1));

    const std::string message = "The database did not start within 60 seconds.\n\nDetails were written to:\n" + layout.mysqldLog;
    EXPECT_EQ(launcher.output(), databaseLine + fatalBlock(message, layout.logsDir));
    expectLogEnd(layout, {"Starting mysqld: " + layout.mysqldPath + " --defaults-file=" + layout.myIni}, message);
    EXPECT_EQ(test::readFile(layout.mysqldLog), "mysqld: waiting for a lock on ibdata1\n");

    const std::vector<standin::Event> started = install.events("mysqld-started");
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(launcher.endedAt().has_value());
    EXPECT_GE(*launcher.endedAt(), started[0].milliseconds + 59'000) << "gave up before the minute was over";
    EXPECT_TRUE(server.running()) << "the fatal path stopped the database server";
}

// A web server that never answers, with nothing known in its log: the plain time-out message;
// both servers are left running.
TEST(LauncherFatal, WebServerSilentForThirtySeconds) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    LaunchOptions options;
    options.behaviour["php"] = "record,stamp:php-started,print:PHP Warning: something else went wrong,sleep:600000";
    RunningLauncher launcher(install, options);
    const std::optional<standin::Record> php = install.waitForRecord("php", 60s);
    const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld", 0ms);
    ASSERT_TRUE(php && mysqld);
    const ProcessWatch webServer(php->pid);
    const ProcessWatch database(mysqld->pid);
    EXPECT_EQ(launcher.waitForExit(90s), std::optional<uint32_t>(1));

    const std::string message = "The web server did not start within 30 seconds.\n\nDetails were written to:\n" + layout.phpLog;
    EXPECT_EQ(launcher.output(), databaseLine + webServerLine + fatalBlock(message, layout.logsDir));
    expectLogEnd(layout, {"Starting php: " + layout.phpPath + " -S 0.0.0.0:8080 -t " + layout.appDir}, message);

    const std::vector<standin::Event> started = install.events("php-started");
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(launcher.endedAt().has_value());
    EXPECT_GE(*launcher.endedAt(), started[0].milliseconds + 29'000) << "gave up before the half minute was over";
    EXPECT_TRUE(webServer.running()) << "the fatal path stopped the web server";
    EXPECT_TRUE(database.running()) << "the fatal path stopped the database server";
}

// A marker that an earlier run left in php.log names its remedy, though this run's server failed
// for another reason; this run's output is appended after the earlier one.
TEST(LauncherFatal, MarkerLeftInPhpLogByAnEarlierRun) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    const std::string earlier = "PHP Warning:  PHP Startup: Unable to load dynamic library 'pdo_mysql'\n";
    test::writeFile(layout.phpLog, earlier);
    LaunchOptions options;
    options.behaviour["php"] = "record,print-err:Failed to listen on 0.0.0.0:8080 (reason: Address already in use),sleep:600000";
    const LaunchResult run = runLauncher(install, options);

    const std::string hint =
        nativePathStyle == PathStyle::windows
            ? "PHP could not load one of its extensions \u2014 the install may be incomplete or an antivirus tool may "
              "have removed a file from the runtime\\php\\ext folder."
            : "PHP could not load one of its extensions \u2014 a PHP package of this computer may be missing or "
              "damaged. Fix: open a terminal and run\n\n    sudo apt install --reinstall php-cli php-mysql\n\nthen "
              "start Pelluvia Server again.";
    const std::string message =
        "The web server could not start.\n\n" + hint + "\n\nFull details were written to:\n" + layout.phpLog;
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.output, databaseLine + webServerLine + fatalBlock(message, layout.logsDir));
    expectLogEnd(layout, {"Starting php: " + layout.phpPath + " -S 0.0.0.0:8080 -t " + layout.appDir}, message);
    EXPECT_EQ(test::readFile(layout.phpLog), earlier + "Failed to listen on 0.0.0.0:8080 (reason: Address already in use)\n");
}

}  // namespace
}  // namespace pelluvia::e2e

// The database password with stand-in programs: a folder that keeps one hands it to every client
// program as an option file first on its command line, and to the application in
// QUORLANE_DB_PASS, never on a command line; a first start as a service sets one (POSIX, where
// the service manager is detected); a refused change and an unreadable file end the start.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/files.h"
#include "common/paths.h"
#include "server/db_password.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

const std::string keptPassword = "Kept0Password0Of0Forty0Letters0And0Digit";

// Every record's command line is free of `password`.
void expectNowhereOnACommandLine(const Install& install, const std::string& password) {
    for (const standin::Record& record : install.records()) {
        EXPECT_EQ(record.commandLine.find(password), std::string::npos) << record.commandLine;
    }
}

bool hasEntry(const standin::Record& record, const std::string& entry) {
    return std::find(record.environment.begin(), record.environment.end(), entry) != record.environment.end();
}

TEST(LauncherPassword, KeptPasswordReachesEveryClientAsAnOptionFileAndTheApplication) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    ASSERT_EQ(createPrivateFile(passwordFilePath(layout), passwordFileText(keptPassword)), std::nullopt);

    RunningLauncher launcher(install);
    ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    ASSERT_TRUE(launcher.consoleEvent());
    EXPECT_EQ(launcher.waitForExit(90s), std::optional<uint32_t>(0)) << launcher.output();

    const std::string optionFile = "--defaults-extra-file=" + passwordFilePath(layout);
    for (const char* client : {"mysql", "mysqladmin"}) {
        const std::vector<standin::Record> records = install.records(client);
        ASSERT_FALSE(records.empty()) << client;
        for (const standin::Record& record : records) {
            ASSERT_FALSE(record.arguments.empty());
            EXPECT_EQ(record.arguments[0], optionFile) << client;
        }
    }
    const std::vector<standin::Record> php = install.records("php");
    ASSERT_EQ(php.size(), 1u);
    EXPECT_TRUE(hasEntry(php[0], "QUORLANE_DB_PASS=" + keptPassword));
    expectNowhereOnACommandLine(install, keptPassword);
    EXPECT_EQ(test::readFile(passwordFilePath(layout)), passwordFileText(keptPassword));
}

TEST(LauncherPassword, DesktopStartOnAFolderWithoutOneLeavesItSo) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    RunningLauncher launcher(install);
    ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    ASSERT_TRUE(launcher.consoleEvent());
    EXPECT_EQ(launcher.waitForExit(90s), std::optional<uint32_t>(0)) << launcher.output();

    EXPECT_FALSE(test::fileExists(passwordFilePath(layout)));
    EXPECT_FALSE(test::fileExists(pendingPasswordFilePath(layout)));
    for (const standin::Record& record : install.records()) {
        for (const std::string& argument : record.arguments) {
            EXPECT_EQ(argument.find("--defaults-extra-file"), std::string::npos) << record.commandLine;
        }
    }
    const std::vector<standin::Record> php = install.records("php");
    ASSERT_EQ(php.size(), 1u);
    EXPECT_TRUE(hasEntry(php[0], "QUORLANE_DB_PASS="));
}

// A file that is there but cannot be read: a folder at its name, or (POSIX) a link, even one that
// leads nowhere. The database server is not started.
TEST(LauncherPassword, UnreadablePasswordFileEndsTheStart) {
    std::vector<std::string> plants = {"folder"};
#ifndef _WIN32
    plants.push_back("link to nowhere");
#endif
    for (const std::string& plant : plants) {
        SCOPED_TRACE(plant);
        Install install;
        const LaunchLayout& layout = install.layout();
        notFirstRun(layout);
        if (plant == "folder") {
            ASSERT_EQ(createDirectories(passwordFilePath(layout)), std::nullopt);
        } else {
#ifndef _WIN32
            ASSERT_EQ(symlink(install.temp("nowhere").c_str(), passwordFilePath(layout).c_str()), 0);
#endif
        }
        const Result<std::string> expected = readPrivateFile(passwordFilePath(layout));
        ASSERT_FALSE(expected);

        const LaunchResult run = runLauncher(install);
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(run.output,
                  fatalBlock("Could not read the database password.\n\n" + expected.error().text +
                                 "\n\nThe database's accounts have a password kept in this file, and nothing can reach "
                                 "the school's data without it. It must be readable by the account Pelluvia Server "
                                 "runs as.",
                             layout.logsDir));
        EXPECT_TRUE(install.records("mysqld").empty());
    }
}

#ifndef _WIN32
// As a service (started as the service manager starts it), the stand-in client listing one account
// without a password: the new password goes to a pending file, the listing and the change run
// with it as their option file, the statement comes on standard input, and the pending file
// becomes the kept one, which the application and the stop get.
TEST(LauncherPassword, FirstServiceStartSetsAndKeepsAPassword) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    LaunchOptions options;
    options.asSystemdService = true;
    options.behaviour["mysql"] = "record,read-input,print:root\tlocalhost";
    RunningLauncher launcher(install, options);
    ASSERT_TRUE(launcher.waitForOutput("Pelluvia Server is running.", 60s)) << launcher.output();
    const std::optional<standin::Record> php = install.waitForRecord("php", 0ms);
    ASSERT_TRUE(php);
    ASSERT_TRUE(launcher.consoleEvent(SIGTERM));
    EXPECT_EQ(launcher.waitForExit(90s), std::optional<uint32_t>(0)) << launcher.output();

    const Result<std::string> kept = readPrivateFile(passwordFilePath(layout));
    ASSERT_TRUE(kept) << kept.error().text;
    const std::optional<std::string> password = passwordInFileText(*kept);
    ASSERT_TRUE(password);
    EXPECT_EQ(password->size(), 40u);
    EXPECT_EQ(*kept, passwordFileText(*password));
    EXPECT_FALSE(test::fileExists(pendingPasswordFilePath(layout)));
    EXPECT_FALSE(test::fileExists(joinPath({layout.dataRoot, "database-password.sql.partial"})));

    // The application database is asked for before the change, the listing and the change after
    // it, with the pending file; the statement is not among the arguments.
    const std::vector<standin::Record> mysql = install.records("mysql");
    ASSERT_EQ(mysql.size(), 3u);
    EXPECT_EQ(mysql[0].arguments[0], "-h127.0.0.1");
    const std::string pending = "--defaults-extra-file=" + pendingPasswordFilePath(layout);
    EXPECT_EQ(mysql[1].arguments[0], pending);
    EXPECT_EQ(mysql[1].arguments.back(), passwordlessAccountsQuery());
    EXPECT_EQ(mysql[2].arguments, (std::vector<std::string>{pending, "-h127.0.0.1", "-P33069", "-uroot"}));

    EXPECT_TRUE(hasEntry(*php, "QUORLANE_DB_PASS=" + *password));
    const std::vector<standin::Record> admin = install.records("mysqladmin");
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0].arguments[0], "--defaults-extra-file=" + passwordFilePath(layout));
    expectNowhereOnACommandLine(install, *password);

    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    EXPECT_NE(std::find(log.begin(), log.end(), "Accounts given the database password: root@localhost"), log.end());
}

// The server lets in neither the new password nor none: the start ends, says nothing was
// changed, and keeps the pending password for the next start to try.
TEST(LauncherPassword, RefusedChangeEndsTheStart) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    LaunchOptions options;
    options.asSystemdService = true;
    options.behaviour["mysql"] = "record,print-err:ERROR 1045 (28000): Access denied for user 'root'@'localhost',exit:1";
    const LaunchResult run = runLauncher(install, options);
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_NE(run.output.find("ERROR: Could not give the database a password.\n\nexit status 1\nERROR 1045"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Nothing was changed: the database's accounts were left as they were"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(test::fileExists(passwordFilePath(layout)));
    EXPECT_TRUE(readPrivateFile(pendingPasswordFilePath(layout)));
    EXPECT_EQ(install.records("mysql").size(), 3u);  // the database asked for, then both ways to sign in
}
#endif

}  // namespace
}  // namespace pelluvia::e2e

// Database engine upgrades through the launcher binary with stand-ins: the data folder's version
// record against the engine's "--version" answer. An older engine ends the start before the
// server starts; a newer one (or a folder without a record) gets a copy of the stopped folder,
// then the upgrade tool once the server answers; the same version changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "backup/backup.h"

#include "common/files.h"
#include "common/paths.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

const std::string upgradeLine = "Upgrading the database to the new engine version (this may take a few minutes)...\n";
const std::vector<std::string> upgradeArguments = {"-uroot", "--host=127.0.0.1", "--port=33069"};

std::string copyDir(const LaunchLayout& layout) {
    return joinPath({layout.dataRoot, "backups", "data-before-upgrade"});
}

std::string unfinishedNote(const LaunchLayout& layout) {
    return joinPath({layout.dataRoot, "backups", "data-before-upgrade-unfinished.txt"});
}

std::string toolLog(const LaunchLayout& layout) {
    return joinPath({layout.logsDir, "mysql_upgrade.log"});
}

// An earlier run's data folder whose record names `version` (none: no record), with a table file.
void dataFolderOf(const LaunchLayout& layout, std::optional<std::string> version, std::string_view recordName = "mysql_upgrade_info") {
    notFirstRun(layout);
    removePath(joinPath({layout.dbDataDir, "mysql_upgrade_info"}));
    if (version) test::writeFile(joinPath({layout.dbDataDir, recordName}), *version);
    test::writeFile(joinPath({layout.dbDataDir, "quorlane_erp", "notices.ibd"}), "the school's rows");
}

// A record of the backup's listing query or of its dump tool, or of the test restore after it.
bool isBackupTool(const standin::Record& record) {
    const std::string program = programBaseName(record.program);
    const auto& arguments = record.arguments;
    // The weekly test restore's own server (its folder) and its clients (another port).
    const bool forTestRestore = std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
        return argument.find("test-restore-") != std::string::npos ||
               (argument.starts_with("-P") && argument != "-P33069");
    });
    return forTestRestore || program == "mysqldump" ||
           (program == "mysql" && std::find(arguments.begin(), arguments.end(), "--batch") != arguments.end());
}

// The backup labelled `label` once it is in the backups folder, or nothing after 30 s.
std::optional<FoundBackup> waitForBackupLabelled(const LaunchLayout& layout, std::string_view label) {
    for (int i = 0; i < 300; ++i) {
        for (const FoundBackup& found : findBackups(layout.backupsDir)) {
            if (found.parsed.label == label) return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

bool contains(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(LauncherUpgrade, TheSameMajorAndMinorVersionChangeNothing) {
    for (const std::string record : {"10.11.6-MariaDB", "10.11.9-MariaDB", "10.11.2-MariaDB-log"}) {
        SCOPED_TRACE(record);
        Install install;
        const LaunchLayout& layout = install.layout();
        dataFolderOf(layout, record);
        RunningLauncher launcher(install);
        ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
        EXPECT_TRUE(launcher.output().starts_with("Starting the database engine...\n")) << launcher.output();
        EXPECT_TRUE(install.records("mysql_upgrade").empty());
        // The backups folder holds the install's planted backup; no copy of the folder joins it.
        EXPECT_FALSE(dirExists(copyDir(layout)));
        EXPECT_FALSE(test::fileExists(unfinishedNote(layout)));
        EXPECT_FALSE(test::fileExists(toolLog(layout)));
    }
}

// An upgrade failed, then the older engine was installed again: the start on the folder of the
// engine's own version removes the note, so a later upgrade makes a fresh copy instead of keeping
// that old one.
TEST(LauncherUpgrade, TheNoteOfAnUnfinishedUpgradeGoesOnAFolderOfTheEnginesOwnVersion) {
    Install install;
    const LaunchLayout& layout = install.layout();
    dataFolderOf(layout, "10.11.6-MariaDB");
    test::writeFile(joinPath({copyDir(layout), "quorlane_erp", "notices.ibd"}), "months old");
    test::writeFile(unfinishedNote(layout), "left by a failed upgrade");
    RunningLauncher launcher(install);
    ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    EXPECT_TRUE(install.records("mysql_upgrade").empty());
    EXPECT_FALSE(test::fileExists(unfinishedNote(layout)));
    EXPECT_TRUE(contains(logMessages(test::readFile(layout.launcherLog)),
                         "Removed " + unfinishedNote(layout) +
                             ": the data folder is of the engine's own version (10.11.6-MariaDB), so no upgrade is "
                             "unfinished."))
        << test::readFile(layout.launcherLog);
}

TEST(LauncherUpgrade, AnOlderEngineNeverStartsOnTheFolder) {
    struct Case {
        std::string recordName;
        std::string record;
    };
    const std::vector<Case> cases = {
        {"mysql_upgrade_info", "11.8.2-MariaDB"},
        {"mysql_upgrade_info", "10.12.0-MariaDB"},
        {"mariadb_upgrade_info", "11.4.2-MariaDB-log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recordName + " " + c.record);
        Install install;
        const LaunchLayout& layout = install.layout();
        dataFolderOf(layout, c.record, c.recordName);
        // An older engine's record left beside the newer name counts for nothing.
        if (c.recordName != "mysql_upgrade_info") {
            test::writeFile(joinPath({layout.dbDataDir, "mysql_upgrade_info"}), "10.4.1-MariaDB");
        }
        const LaunchResult result = runLauncher(install);
        EXPECT_EQ(result.exitCode, 1u) << result.output;
        const std::string message =
            "The database engine of this Pelluvia Server (10.11.6-MariaDB) is older than the one that last used the "
            "school's data (" + c.record + ").\n\nStarting the older engine on that data could damage it, so it was "
            "not started.\n\nWhat to do: install the newer Pelluvia Server again. Or, to keep this version, restore "
            "a backup made with it: rename the folder\n" + layout.dbDataDir + "\n(to mysql-newer, say), start "
            "Pelluvia Server, then restore the backup with pelluvia-backup restore.";
        EXPECT_EQ(result.output, fatalBlock(message, ""));
        // Neither the server nor the upgrade tool was started, and the folder is as it was.
        EXPECT_TRUE(install.records("mysqld").empty());
        EXPECT_TRUE(install.records("mysql_upgrade").empty());
        EXPECT_FALSE(dirExists(copyDir(layout)));
        EXPECT_EQ(test::readFile(joinPath({layout.dbDataDir, c.recordName})), c.record);
        const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
        EXPECT_TRUE(contains(log, "The data folder was last upgraded to " + c.record +
                                      "; the database engine is the older 10.11.6-MariaDB."));
    }
}

TEST(LauncherUpgrade, ANewerEngineCopiesTheFolderThenRunsTheUpgradeTool) {
    struct Case {
        std::string name;
        std::optional<std::string> record;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"an older record", "10.6.12-MariaDB",
         "The data folder was last upgraded to 10.6.12-MariaDB; the database engine is the newer 10.11.6-MariaDB: "
         "upgrading it."},
        {"no record", std::nullopt,
         "The data folder holds no version record; the database engine is 10.11.6-MariaDB: upgrading it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        const LaunchLayout& layout = install.layout();
        dataFolderOf(layout, c.record);
        // An earlier copy is replaced as a whole.
        test::writeFile(joinPath({copyDir(layout), "from-an-earlier-upgrade.txt"}), "old");
        LaunchOptions options;
        options.behaviour["mysql_upgrade"] = "record,print:Phase 1/8: Checking and upgrading mysql database,"
                                             "print-err:mysql.user OK";
        // The database client lists one database to back up.
        options.behaviour["mysql"] = "record,print:quorlane_erp\t0";
        RunningLauncher launcher(install, options);
        ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
        // The install's planted backup is recent, yet the upgraded data gets a labelled backup of its own.
        ASSERT_TRUE(install.waitForRecord("mysqldump")) << launcher.output();

        EXPECT_TRUE(launcher.output().starts_with(upgradeLine + "Starting the database engine...\n"))
            << launcher.output();
        const std::vector<standin::Record> upgrades = install.records("mysql_upgrade");
        ASSERT_EQ(upgrades.size(), 1u);
        EXPECT_EQ(upgrades[0].arguments, upgradeArguments);
        // After the server started, before the web server.
        std::vector<std::string> order;
        for (const standin::Record& record : install.records()) {
            if (!isBackupTool(record)) order.push_back(programBaseName(record.program));
        }
        const std::vector<std::string> expectedOrder = {"mysqld", "mysql", "mysql_upgrade", "php",
                                                        std::string(browserProgramName)};
        EXPECT_EQ(order, expectedOrder);

        // The upgraded data gets a labelled backup at once, though the install's planted backup is
        // recent, and its dump follows the upgrade tool.
        const std::optional<FoundBackup> labelled = waitForBackupLabelled(layout, "after-upgrade");
        ASSERT_TRUE(labelled) << test::readFile(layout.launcherLog);
        std::vector<std::string> toolOrder;
        for (const standin::Record& record : install.records()) {
            const std::string program = programBaseName(record.program);
            if (program == "mysql_upgrade" || program == "mysqldump") toolOrder.push_back(program);
        }
        EXPECT_EQ(toolOrder, (std::vector<std::string>{"mysql_upgrade", "mysqldump"}));
        const Result<DumpSummary> dumped = checkBackupFile(labelled->path);
        ASSERT_TRUE(dumped) << dumped.error().text;
        EXPECT_EQ(dumped->databases, std::vector<std::string>{"quorlane_erp"});

        // The copy holds the folder as it was before the upgrade, and nothing of the earlier copy.
        EXPECT_EQ(test::readFile(joinPath({copyDir(layout), "quorlane_erp", "notices.ibd"})), "the school's rows");
        EXPECT_TRUE(dirExists(joinPath({copyDir(layout), "mysql"})));
        EXPECT_FALSE(test::fileExists(joinPath({copyDir(layout), "from-an-earlier-upgrade.txt"})));
        EXPECT_FALSE(dirExists(copyDir(layout) + ".partial"));
        EXPECT_FALSE(test::fileExists(unfinishedNote(layout)));
        EXPECT_EQ(test::readFile(joinPath({layout.dbDataDir, "quorlane_erp", "notices.ibd"})), "the school's rows");

        EXPECT_EQ(test::readFile(toolLog(layout)), "Phase 1/8: Checking and upgrading mysql database\nmysql.user OK\n");
        const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
        EXPECT_TRUE(contains(log, c.logLine));
        const std::string copied = "Copied the database folder to " + copyDir(layout) + " before the upgrade (";
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(copied); }));
        EXPECT_TRUE(contains(log, "The database was upgraded to 10.11.6-MariaDB."));
        EXPECT_TRUE(contains(log, "Phase 1/8: Checking and upgrading mysql database"));  // the tool's output
    }
}

// A failed upgrade ends the start naming the copy and the tool's log; the next start keeps that
// copy, since the folder may be half upgraded by then.
TEST(LauncherUpgrade, AFailedUpgradeKeepsTheCopyFromBeforeIt) {
    Install install;
    const LaunchLayout& layout = install.layout();
    dataFolderOf(layout, "10.6.12-MariaDB");
    LaunchOptions options;
    options.behaviour["mysql_upgrade"] = "record,print-err:Phase 3/8: Fixing views... FAILED,exit:5";
    const LaunchResult failed = runLauncher(install, options);
    EXPECT_EQ(failed.exitCode, 1u) << failed.output;
    const std::string message = "Could not upgrade the school's database to the new engine version.\n\nexit status 5\n\n"
                                "The data as it was before the upgrade was copied to:\n" + copyDir(layout) +
                                "\n\nDetails were written to:\n" + toolLog(layout);
    EXPECT_EQ(failed.output, upgradeLine + "Starting the database engine...\n" + fatalBlock(message, layout.logsDir));
    EXPECT_EQ(test::readFile(toolLog(layout)), "Phase 3/8: Fixing views... FAILED\n");
    EXPECT_TRUE(test::fileExists(unfinishedNote(layout)));

    // Meanwhile the folder changed; the next start keeps the copy from before the failed upgrade.
    test::writeFile(joinPath({layout.dbDataDir, "quorlane_erp", "notices.ibd"}), "half upgraded");
    RunningLauncher launcher(install);
    ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    EXPECT_EQ(install.records("mysql_upgrade").size(), 2u);
    EXPECT_EQ(test::readFile(joinPath({copyDir(layout), "quorlane_erp", "notices.ibd"})), "the school's rows");
    EXPECT_FALSE(test::fileExists(unfinishedNote(layout)));
    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    EXPECT_TRUE(contains(log, "Kept the copy of the database folder in " + copyDir(layout) +
                                  ": it was made before an upgrade that did not finish."));
}

TEST(LauncherUpgrade, AnEngineThatNamesNoVersionDoesNotStart) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    LaunchOptions options;
    options.behaviour["mysqld_version"] = "print:mysqld: unknown option '--version',exit:7";
    const LaunchResult result = runLauncher(install, options);
    EXPECT_EQ(result.exitCode, 1u) << result.output;
    EXPECT_EQ(result.output, fatalBlock("Could not find out the version of the database engine.\n\nexit status 7\n\n"
                                        "Details were written to:\n" + layout.launcherLog,
                                        layout.logsDir));
    EXPECT_TRUE(install.records("mysqld").empty());
    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    EXPECT_TRUE(contains(log, "mysqld: unknown option '--version'"));
}

}  // namespace
}  // namespace pelluvia::e2e

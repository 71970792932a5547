// A restore needs the school's server stopped, over the stand-ins (natively and under Wine): one
// while the launcher runs is refused and changes nothing, a launcher started while a restore
// holds the data folder says so and ends, and the database server of a killed restore is stopped
// by the next start.
#include <gtest/gtest.h>

#include <algorithm>

#include "backup/dump_file.h"
#include "backup/restore.h"
#include "common/files.h"
#include "server/single_instance.h"
#include "tests/e2e/launcher_harness.h"
#include "tests/e2e/processes.h"

namespace pelluvia::e2e {
namespace {

// A whole backup that creates the application's database.
std::string writeBackup(const Install& install) {
    const std::string plain = install.temp("dump.sql");
    const std::string backup = install.temp("pelluvia-2026-12-17_090000.sql.gz");
    EXPECT_FALSE(writeWholeFile(plain, "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `quorlane_erp`;\nUSE `quorlane_erp`;\n"
                                       "-- Dump completed on 2026-12-17  9:00:00\n"));
    EXPECT_TRUE(compressDump(plain, backup));
    return backup;
}

TEST(RestoreWhileRunning, IsRefusedAndChangesNothing) {
    Install install;
    LaunchOptions options;
    applyEnvironment(install, options);
    const std::string backup = writeBackup(install);
    const std::string built = test::programPath("pelluvia-backup");
    const std::string tool = joinPath({install.dir(), built.substr(built.find_last_of("\\/") + 1)});
    test::copyFile(built, tool);

    RunningLauncher launcher(install, options);
    ASSERT_TRUE(launcher.waitUntilRunning());
    const size_t mysqlStarts = install.records("mysql").size();
    const size_t mysqldStarts = install.records("mysqld").size();
    ProcessSpec spec;
    spec.program = tool;
    spec.arguments = {"restore", backup, "--yes"};
    const CapturedOutput ran = captureProcessWithin(spec, 120000);
    ASSERT_TRUE(ran.error) << ran.output;
    EXPECT_EQ(ran.error->code, 4u) << ran.output;
    EXPECT_NE(ran.output.find(stopServerFirstText()), std::string::npos) << ran.output;
    // No client statement (a drop, a load) and no second database server.
    EXPECT_EQ(install.records("mysql").size(), mysqlStarts);
    EXPECT_EQ(install.records("mysqld").size(), mysqldStarts);
    EXPECT_FALSE(openForReading(unfinishedRestoreNote(install.layout())));
    EXPECT_FALSE(dirExists(restoreCopyDir(install.layout())));
    launcher.consoleEvent();
    EXPECT_EQ(launcher.waitForExit(60s), 0u);
}

TEST(RestoreWhileRunning, ALauncherStartedDuringARestoreSaysSoAndEnds) {
    Install install;
    LaunchOptions options;
    applyEnvironment(install, options);
    const std::string& dataRoot = install.layout().dataRoot;
    ASSERT_FALSE(createDirectories(dataRoot));
    // This test holds the data folder as a restore does, until it ends.
    ASSERT_FALSE(holdRestoringMark(dataRoot));
    const Result<bool> claimed = claimDataFolder(dataRoot);
    ASSERT_TRUE(claimed && *claimed);

    RunningLauncher launcher(install, options);
    EXPECT_EQ(launcher.waitForExit(60s), 0u);
    EXPECT_NE(launcher.output().find(restoringLine), std::string::npos) << launcher.output();
    EXPECT_TRUE(install.records("mysqld").empty());
}

// A restore killed in its load leaves its own database server running on the school's data (on
// a port of its own). The next start stops it, the orderly way, before anything touches the data
// folder; natively the process list is read from /proc, under Wine through the system's snapshot.
TEST(RestoreKilled, TheNextStartStopsItsDatabaseServerFirst) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    const std::string defaultsFile = joinPath({layout.dataRoot, "my-restore.ini"});
    ASSERT_FALSE(writeWholeFile(defaultsFile, "[mysqld]\nport=45123\nbind-address=127.0.0.1\n"));
    LaunchOptions options;
    // The administration tool reaches the server on the port its file names.
    options.behaviour["mysqladmin"] = "record,send:127.0.0.1:45123:shutdown";
    applyEnvironment(install, options);

    ProcessSpec leftover;
    leftover.program = layout.mysqldPath;
    leftover.arguments = {"--defaults-file=" + defaultsFile};
    leftover.environmentAdditions = std::vector<std::string>{"PELLUVIA_STAND_IN_MYSQLD=record,serve:127.0.0.1:45123:300"};
    Result<ChildProcess> started = startProcess(leftover);
    ASSERT_TRUE(started) << started.error().text;
    const std::optional<standin::Record> record = install.waitForRecord("mysqld", 30s);
    ASSERT_TRUE(record);
    const ProcessWatch server(record->pid);

    RunningLauncher launcher(install, options);
    ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    EXPECT_TRUE(server.waitForEnd(0ms).has_value()) << "the killed restore's database server still runs";
    const std::vector<standin::Event> stopped = install.events("stopped");
    ASSERT_EQ(stopped.size(), 1u) << "it was not stopped in order";
    EXPECT_EQ(stopped[0].pid, record->pid);
    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    const std::string line = "A database server that a backup command of this installation started for itself is "
                             "still running (pid " + std::to_string(record->pid) + ", " + defaultsFile +
                             "): the command was ended before it could stop it; stopping it.";
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << test::readFile(layout.launcherLog);
    // Stopped before the launcher's own server started.
    const std::vector<standin::Record> mysqlds = install.records("mysqld");
    ASSERT_EQ(mysqlds.size(), 2u);
    const std::vector<standin::Record> admins = install.records("mysqladmin");
    ASSERT_EQ(admins.size(), 1u);
    EXPECT_NE(std::find(admins[0].arguments.begin(), admins[0].arguments.end(), "-P45123"), admins[0].arguments.end());

    launcher.consoleEvent();
    EXPECT_EQ(launcher.waitForExit(60s), 0u);
}

}  // namespace
}  // namespace pelluvia::e2e

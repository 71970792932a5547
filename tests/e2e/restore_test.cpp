// A restore needs the school's server stopped, over the stand-ins (natively and under Wine): one
// while the launcher runs is refused and changes nothing, and a launcher started while a restore
// holds the data folder says so and ends.
#include <gtest/gtest.h>

#include "backup/dump_file.h"
#include "backup/restore.h"
#include "common/files.h"
#include "server/single_instance.h"
#include "tests/e2e/launcher_harness.h"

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

}  // namespace
}  // namespace pelluvia::e2e

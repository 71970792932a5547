// The servers' logs stay bounded while the launcher runs: a server that writes past the limit
// finds its log set aside and goes on writing in a new one. The launcher's own limit is used (the
// stand-in writes a little over 16 MiB in well under a second), so the launcher has no setting
// that only tests would use.
#include <gtest/gtest.h>

#include "common/files.h"
#include "server/log_rotation.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

TEST(LauncherLogs, AWebServerLogPastItsLimitIsSetAsideWhileTheLauncherRuns) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    // A log from an earlier run, set aside already: it moves on by one.
    ASSERT_EQ(createDirectories(layout.logsDir), std::nullopt);
    test::writeFile(layout.phpLog + ".1", "an earlier run\n");
    const uint64_t total = serverLogLimit + 1024 * 1024;
    constexpr size_t chunk = 65536;
    LaunchOptions options;
    // Past the limit at once; then, after time enough for the launcher to look at the log, one
    // line more before the server serves.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(serverLogCheckInterval * 4);
    options.behaviour["php"] = "interleave:" + std::to_string(total) + ":" + std::to_string(chunk) +
                               ",sleep:" + std::to_string(wait.count()) + ",print:after the rotation,serve:0.0.0.0:8080";
    RunningLauncher launcher(install, options);
    ASSERT_TRUE(launcher.waitUntilRunning(60s)) << launcher.output();

    EXPECT_EQ(test::readFile(layout.phpLog + ".2"), "an earlier run\n");
    const std::string setAside = test::readFile(layout.phpLog + ".1");
    EXPECT_EQ(setAside.size(), total);
    EXPECT_TRUE(setAside == standin::interleavedOutput(total, chunk)) << "the set-aside log is not what was written";
    EXPECT_EQ(test::readFile(layout.phpLog), "after the rotation\n");
    EXPECT_FALSE(test::fileExists(layout.phpLog + ".3"));

    EXPECT_TRUE(launcher.consoleEvent(SIGINT));
    EXPECT_EQ(launcher.waitForExit(30s), std::optional<uint32_t>(0)) << launcher.output();
}

}  // namespace
}  // namespace pelluvia::e2e

// One launcher per data folder, and what an earlier launcher left running: a second launcher
// leaves the running one alone; a start after a launcher was killed stops that launcher's
// servers first; a port held by another program is named.
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/paths.h"
#include "launcher/single_instance.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

bool logHolds(const LaunchLayout& layout, std::string_view message) {
    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    return std::find(log.begin(), log.end(), message) != log.end();
}

TEST(LauncherInstances, ASecondLauncherLeavesTheRunningOneAlone) {
    Install install;
    notFirstRun(install.layout());
    RunningLauncher first(install);
    ASSERT_TRUE(first.waitUntilRunning()) << first.output();
    const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld", 0ms);
    const std::optional<standin::Record> php = install.waitForRecord("php", 0ms);
    ASSERT_TRUE(mysqld && php);
    const ProcessWatch database(mysqld->pid);
    const ProcessWatch webServer(php->pid);

    LaunchOptions again;
    again.portsMayBeInUse = true;
    RunningLauncher second(install, again);
    EXPECT_EQ(second.waitForExit(60s), std::optional<uint32_t>(0)) << second.output();
    EXPECT_EQ(second.output(), std::string(alreadyRunningLine) + "\n");
    EXPECT_TRUE(logHolds(install.layout(), alreadyRunningLine));

    // Nothing was started or stopped: one database server start in all.
    EXPECT_EQ(install.records("mysqld").size(), 1u);
    EXPECT_EQ(install.records("php").size(), 1u);
    EXPECT_TRUE(install.records("mysqladmin").empty());
    EXPECT_TRUE(install.records("mysql").size() == 1u);
    EXPECT_TRUE(database.running() && webServer.running()) << "the running launcher's servers were touched";
    EXPECT_TRUE(first.endedAt() == std::nullopt) << "the running launcher ended";

    // The first one still owns its servers and stops them.
    ASSERT_TRUE(first.consoleEvent(SIGINT));
    EXPECT_EQ(first.waitForExit(60s), std::optional<uint32_t>(0));
    EXPECT_TRUE(database.waitForEnd(10s).has_value());
    EXPECT_TRUE(webServer.waitForEnd(10s).has_value());
}

// Wine's GetExtendedTcpTable names no owner (process id 0) for any socket, so the launcher cannot
// tell who holds a port there; these two run natively.
#ifndef _WIN32

// A launcher killed from outside leaves both servers running; the next start stops them (the
// database server the orderly way) before it starts its own.
TEST(LauncherInstances, AStartAfterAKilledLauncherStopsItsServersFirst) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    LaunchOptions options;
    options.behaviour["mysqld"] = "record,serve:127.0.0.1:33069:300";
    std::optional<standin::Record> oldMysqld;
    std::optional<standin::Record> oldPhp;
    {
        RunningLauncher killed(install, options);
        ASSERT_TRUE(killed.waitUntilRunning()) << killed.output();
        oldMysqld = install.waitForRecord("mysqld", 0ms);
        oldPhp = install.waitForRecord("php", 0ms);
    }  // killed here, as Task Manager would
    ASSERT_TRUE(oldMysqld && oldPhp);
    const ProcessWatch oldDatabase(oldMysqld->pid);
    const ProcessWatch oldWebServer(oldPhp->pid);
    ASSERT_TRUE(oldDatabase.running() && oldWebServer.running());

    options.portsMayBeInUse = true;
    RunningLauncher next(install, options);
    ASSERT_TRUE(next.waitUntilRunning()) << next.output();
    EXPECT_TRUE(oldDatabase.waitForEnd(0ms).has_value()) << "the earlier database server is still running";
    EXPECT_TRUE(oldWebServer.waitForEnd(0ms).has_value()) << "the earlier web server is still running";
    const std::vector<standin::Event> stopped = install.events("stopped");
    ASSERT_EQ(stopped.size(), 1u) << "the earlier database server was not stopped in order";
    EXPECT_EQ(stopped[0].pid, oldMysqld->pid);
    EXPECT_EQ(install.records("mysqladmin").size(), 1u);
    EXPECT_TRUE(logHolds(layout, "A database server of this installation is still running (pid " +
                                     std::to_string(oldMysqld->pid) + "), left by an earlier start; stopping it."));
    EXPECT_TRUE(logHolds(layout, "A web server of this installation is still running (pid " +
                                     std::to_string(oldPhp->pid) + "), left by an earlier start; ending it."));
    EXPECT_EQ(next.output().find("in use by another program"), std::string::npos) << next.output();

    const std::vector<standin::Record> mysqlds = install.records("mysqld");
    ASSERT_EQ(mysqlds.size(), 2u);
    const ProcessWatch newDatabase(mysqlds[1].pid);
    EXPECT_TRUE(newDatabase.running());
    ASSERT_TRUE(next.consoleEvent(SIGINT));
    EXPECT_EQ(next.waitForExit(60s), std::optional<uint32_t>(0));
    EXPECT_TRUE(newDatabase.waitForEnd(10s).has_value());
}

// Another program on the web server's port: named with its process id, on the console and in
// the log, and the start goes on as ever.
TEST(LauncherInstances, APortHeldByAnotherProgramIsNamed) {
    Install install;
    notFirstRun(install.layout());
    const std::string otherName = "other-server";
    const std::string otherPath = joinPath({install.temp("elsewhere"), otherName});
    test::copyFile(test::programPath("pelluvia-stand-in"), otherPath);
    test::setVariable(behaviourVariable("other-server"), "serve:0.0.0.0:8080");
    ProcessSpec otherSpec;
    otherSpec.program = otherPath;
    Result<ChildProcess> other = startProcess(otherSpec);
    ASSERT_TRUE(other.has_value()) << other.error().text;
    test::unsetVariable(behaviourVariable("other-server"));

    LaunchOptions options;
    options.portsMayBeInUse = true;
    options.behaviour["php"] = "record,sleep:600000";  // the other program answers the probe
    RunningLauncher launcher(install, options);
    ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    const std::string line = "Port 8080 is in use by another program: ";
    const std::string output = launcher.output();
    const size_t at = output.find(line);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string named = output.substr(at, output.find('\n', at) - at);
    EXPECT_TRUE(named.ends_with(otherName + " (process id " + std::to_string(other->pid()) + ").")) << named;
    EXPECT_TRUE(logHolds(install.layout(), named));
    EXPECT_EQ(output.find("Port 33069"), std::string::npos) << output;

    ASSERT_TRUE(launcher.consoleEvent(SIGINT));
    EXPECT_EQ(launcher.waitForExit(60s), std::optional<uint32_t>(0));
    (void)killProcess(&*other);
    (void)waitForExit(*other, 10'000);
}

#endif

}  // namespace
}  // namespace pelluvia::e2e

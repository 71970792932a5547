// One launcher per data folder, and what an earlier launcher left running: a second launcher
// leaves the running one alone; a start after a launcher was killed stops that launcher's
// servers first; a start while the first one is stopping says so. (A port another program
// holds: launcher_ports_test.)
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/paths.h"
#include "server/single_instance.h"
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

// A start while the running launcher is stopping (its database server takes its time): the
// second one says so, instead of pointing to a window that has closed, and changes nothing.
TEST(LauncherInstances, AStartWhileTheFirstIsStoppingSaysSo) {
    Install install;
    notFirstRun(install.layout());
    LaunchOptions options;
    options.behaviour["mysqld"] = "record,serve:127.0.0.1:33069:6000";
    RunningLauncher first(install, options);
    ASSERT_TRUE(first.waitUntilRunning()) << first.output();
    ASSERT_TRUE(first.consoleEvent(SIGINT));
    ASSERT_TRUE(first.waitForOutput("Shutting down Pelluvia Server...")) << first.output();
    ASSERT_TRUE(install.waitForRecord("mysqladmin", 10s).has_value());

    LaunchOptions again;
    again.portsMayBeInUse = true;
    RunningLauncher second(install, again);
    EXPECT_EQ(second.waitForExit(60s), std::optional<uint32_t>(0)) << second.output();
    EXPECT_EQ(second.output(), std::string(stoppingLine) + "\n");
    EXPECT_TRUE(logHolds(install.layout(), stoppingLine));
    EXPECT_TRUE(first.endedAt() == std::nullopt) << "the second start came too late to see the stop";

    EXPECT_EQ(first.waitForExit(60s), std::optional<uint32_t>(0));
    EXPECT_EQ(install.records("mysqld").size(), 1u);
    EXPECT_EQ(install.records("mysqladmin").size(), 1u);
}

// Wine's GetExtendedTcpTable names no owner (process id 0) for any socket, so the launcher cannot
// tell who holds a port there; this runs natively.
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

#endif

}  // namespace
}  // namespace pelluvia::e2e

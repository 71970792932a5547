// The launcher's stop through a console event, with stand-in servers that stamp what they do on
// the shared steady clock: the stop line and log entry, the administration tool started once,
// the web server killed, the database server left time for its own orderly stop or killed one
// second after a failed tool, exit status 0. And a console event that comes before the launcher
// has its handler, which ends it at once and leaves the servers running.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/files.h"
#include "common/paths.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

const std::string fallbackLine =
    "Could not open Pelluvia in its own window (see launcher.log) \u2014 opening it in your default browser instead.\n";
const std::string stopLines = "\nShutting down Pelluvia Server...\n";
const std::vector<std::string> adminArguments = {"-h127.0.0.1", "-P33069", "-uroot", "shutdown"};

std::string lastLogMessage(const LaunchLayout& layout) {
    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    return log.empty() ? "" : log.back();
}

long countOf(const std::vector<std::string>& log, std::string_view message) {
    return std::count(log.begin(), log.end(), message);
}

struct ConsoleEvent {
    std::string name;
    int signal;
    bool twice;  // a second event while the first stop is under way
};

// The administration tool asks the database server to stop; that server takes 1.5 s for its
// orderly stop, longer than the one-second pause, and must be let finish it.
TEST(LauncherStop, ConsoleEventStopsBothServers) {
    std::vector<ConsoleEvent> events = {{"SIGINT", SIGINT, false}, {"SIGINT twice", SIGINT, true}};
#ifndef _WIN32
    events.push_back({"SIGTERM", SIGTERM, false});
    events.push_back({"SIGHUP", SIGHUP, false});
#endif
    for (const ConsoleEvent& event : events) {
        SCOPED_TRACE(event.name);
        Install install;
        const LaunchLayout& layout = install.layout();
        notFirstRun(layout);
        LaunchOptions options;
        options.behaviour["mysqld"] = "record,serve:127.0.0.1:33069:1500";
        options.behaviour["mysqladmin"] = "record,send:127.0.0.1:33069:shutdown,stamp:admin-end";
        RunningLauncher launcher(install, options);
        ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
        const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld", 0ms);
        const std::optional<standin::Record> php = install.waitForRecord("php", 0ms);
        ASSERT_TRUE(mysqld && php);
        const ProcessWatch database(mysqld->pid);
        const ProcessWatch webServer(php->pid);

        ASSERT_TRUE(launcher.consoleEvent(event.signal));
        if (event.twice) {
            std::this_thread::sleep_for(300ms);
            launcher.consoleEvent(event.signal);
        }
        EXPECT_EQ(launcher.waitForExit(90s), std::optional<uint32_t>(0)) << launcher.output();

        const std::string output = launcher.output();
        EXPECT_TRUE(output.ends_with(fallbackLine + stopLines)) << output;
        const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
        EXPECT_EQ(lastLogMessage(layout), "Shutting down...");
        EXPECT_EQ(countOf(log, "Shutting down..."), 1);

        const std::vector<standin::Record> admin = install.records("mysqladmin");
        ASSERT_EQ(admin.size(), 1u);
        EXPECT_EQ(admin[0].arguments, adminArguments);

        const std::vector<standin::Event> adminEnd = install.events("admin-end");
        const std::vector<standin::Event> request = install.events("shutdown-request");
        const std::vector<standin::Event> stopped = install.events("stopped");
        ASSERT_EQ(adminEnd.size(), 1u);
        ASSERT_EQ(request.size(), 1u);
        ASSERT_EQ(stopped.size(), 1u) << "the database server was killed during its orderly stop";
        EXPECT_EQ(stopped[0].pid, mysqld->pid);

        const std::optional<uint64_t> webServerEnd = webServer.waitForEnd(10s);
        const std::optional<uint64_t> databaseEnd = database.waitForEnd(10s);
        ASSERT_TRUE(webServerEnd.has_value()) << "the web server is still running";
        ASSERT_TRUE(databaseEnd.has_value()) << "the database server is still running";
        EXPECT_GE(*webServerEnd, adminEnd[0].milliseconds) << "the web server ended before the tool did";
        EXPECT_LT(*webServerEnd, stopped[0].milliseconds) << "the web server was not killed right after the tool";
        EXPECT_GE(*databaseEnd, stopped[0].milliseconds);
        EXPECT_GE(*databaseEnd, adminEnd[0].milliseconds + 1000) << "stopped earlier than one second after the tool";
        ASSERT_TRUE(launcher.endedAt().has_value());
        EXPECT_GE(*launcher.endedAt(), stopped[0].milliseconds) << "the launcher ended before its database server";
    }
}

// A tool that fails never reaches the server: the pause, then the kill, with no wait for an
// orderly stop that was never asked for.
TEST(LauncherStop, FailingToolStillEndsBothServers) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    LaunchOptions options;
    options.behaviour["mysqld"] = "record,serve:127.0.0.1:33069:1500";
    options.behaviour["mysqladmin"] = "record,print-err:error: 'Access denied for user 'root'@'localhost'',stamp:admin-end,exit:1";
    RunningLauncher launcher(install, options);
    ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld", 0ms);
    const std::optional<standin::Record> php = install.waitForRecord("php", 0ms);
    ASSERT_TRUE(mysqld && php);
    const ProcessWatch database(mysqld->pid);
    const ProcessWatch webServer(php->pid);

    ASSERT_TRUE(launcher.consoleEvent(SIGINT));
    EXPECT_EQ(launcher.waitForExit(90s), std::optional<uint32_t>(0)) << launcher.output();
    EXPECT_TRUE(launcher.output().ends_with(fallbackLine + stopLines)) << launcher.output();
    EXPECT_EQ(lastLogMessage(layout), "Shutting down...");
    EXPECT_EQ(install.records("mysqladmin").size(), 1u);

    const std::vector<standin::Event> adminEnd = install.events("admin-end");
    ASSERT_EQ(adminEnd.size(), 1u);
    EXPECT_TRUE(install.events("shutdown-request").empty());
    EXPECT_TRUE(install.events("stopped").empty());
    const std::optional<uint64_t> webServerEnd = webServer.waitForEnd(10s);
    const std::optional<uint64_t> databaseEnd = database.waitForEnd(10s);
    ASSERT_TRUE(webServerEnd.has_value()) << "the web server is still running";
    ASSERT_TRUE(databaseEnd.has_value()) << "the database server is still running";
    EXPECT_LT(*webServerEnd, *databaseEnd);
    EXPECT_GE(*databaseEnd, adminEnd[0].milliseconds + 1000) << "killed earlier than one second after the tool";
    EXPECT_LT(*databaseEnd, adminEnd[0].milliseconds + 15'000) << "waited for an orderly stop nobody asked for";
}

// Before the handler is registered a console event gets the system's default handling: the
// launcher ends at once, runs no stop sequence, and the database server it started runs on.
TEST(LauncherStop, ConsoleEventBeforeTheHandlerEndsTheLauncherAtOnce) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    LaunchOptions options;
    options.behaviour["mysqld"] = "record,sleep:600000";  // never answers: the launcher keeps waiting
    RunningLauncher launcher(install, options);
    const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld");
    ASSERT_TRUE(mysqld.has_value());
    const ProcessWatch database(mysqld->pid);
    ASSERT_TRUE(launcher.waitForOutput("Starting the database engine...\n"));
    std::this_thread::sleep_for(500ms);

    ASSERT_TRUE(launcher.consoleEvent(SIGINT));
    const std::optional<uint32_t> status = launcher.waitForExit(15s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(isDefaultConsoleEventExit(*status)) << *status;
    EXPECT_EQ(launcher.output(), "Starting the database engine...\n");
    EXPECT_EQ(lastLogMessage(layout), "Starting mysqld: " + layout.mysqldPath + " --defaults-file=" + layout.myIni);
    EXPECT_TRUE(install.records("mysqladmin").empty());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(database.running()) << "the database server was stopped";
}

}  // namespace
}  // namespace pelluvia::e2e

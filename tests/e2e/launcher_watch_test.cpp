// The launcher's watch of both servers, with stand-in servers that end by themselves: a server
// that ends once is said on the console and in launcher.log, started again with the same
// arguments and serves on, and the stop that follows still ends everything; a web server that
// keeps ending is started again after growing pauses, and on its fifth end the launcher stops the
// database server in order and ends with exit status 3 and a message that names the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/files.h"
#include "common/paths.h"
#include "server/port_probe.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

const std::string stopLines = "\nShutting down Pelluvia Server...\n";
const std::vector<std::string> adminArguments = {"-h127.0.0.1", "-P33069", "-uroot", "shutdown"};

// The index of the first message at or after `from` that equals `message`; log.size() when none.
size_t indexOf(const std::vector<std::string>& log, std::string_view message, size_t from = 0) {
    if (from >= log.size()) return log.size();
    return static_cast<size_t>(std::find(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), message) -
                               log.begin());
}

// The lines of a text that begin with `prefix`, in order.
std::vector<std::string> linesStartingWith(std::string_view text, std::string_view prefix) {
    std::vector<std::string> chosen;
    for (const std::string& line : test::splitLines(text)) {
        if (line.starts_with(prefix)) chosen.push_back(line);
    }
    return chosen;
}

// One server that ends once while the launcher runs, when the test makes its trigger file.
struct EndsOnce {
    std::string program;       // its stand-in's name
    std::string serverName;    // as the launcher's lines name it
    std::string serveStep;     // what it does when it is not ended
    std::string address;       // its port, to connect to
    uint32_t exitCode;         // how it ends
    std::string (*logPath)(const LaunchLayout&);
    std::string startingLine;  // what its start prints
    std::string (*startLog)(const LaunchLayout&);
};

const EndsOnce endsOnceCases[] = {
    {"php", "web server", "serve:0.0.0.0:8080", "127.0.0.1:8080", 7,
     [](const LaunchLayout& layout) { return layout.phpLog; }, "Starting the web server...",
     [](const LaunchLayout& layout) { return "Starting php: " + layout.phpPath + " -S 0.0.0.0:8080 -t " + layout.appDir; }},
    {"mysqld", "database server", "serve:127.0.0.1:33069", "127.0.0.1:33069", 5,
     [](const LaunchLayout& layout) { return layout.mysqldLog; }, "Starting the database engine...",
     [](const LaunchLayout& layout) { return "Starting mysqld: " + layout.mysqldPath + " --defaults-file=" + layout.myIni; }},
};

TEST(LauncherWatch, ServerThatEndsIsStartedAgainAndServesOn) {
    for (const EndsOnce& server : endsOnceCases) {
        SCOPED_TRACE(server.program);
        Install install;
        const LaunchLayout& layout = install.layout();
        notFirstRun(layout);
        const std::string trigger = install.temp(server.program + "-end");
        LaunchOptions options;
        options.behaviour[server.program] =
            "record,end-on-file:" + trigger + ":" + std::to_string(server.exitCode) + "," + server.serveStep;
        RunningLauncher launcher(install, options);
        ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
        const std::optional<standin::Record> first = install.waitForRecord(server.program, 0ms);
        ASSERT_TRUE(first.has_value());
        const ProcessWatch firstProcess(first->pid);
        const std::string before = launcher.output();

        test::writeFile(trigger, "");
        ASSERT_TRUE(firstProcess.waitForEnd(10s).has_value()) << "the stand-in did not end";
        const std::string runningAgain = "The " + server.serverName + " is running again.";
        ASSERT_TRUE(launcher.waitForOutput(runningAgain + "\n", 30s)) << launcher.output();

        // The end is said with its exit status and the server's log, then the same start again.
        const std::string endedLine = "The " + server.serverName + " stopped unexpectedly (exit status " +
                                      std::to_string(server.exitCode) + "). Its log: " + server.logPath(layout) +
                                      ". Starting it again...";
        const std::string output = launcher.output();
        ASSERT_TRUE(output.starts_with(before)) << output;
        EXPECT_EQ(output.substr(before.size()), endedLine + "\n" + server.startingLine + "\n" + runningAgain + "\n");

        const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
        const size_t ended = indexOf(log, endedLine);
        const size_t started = indexOf(log, server.startLog(layout), ended);
        const size_t back = indexOf(log, runningAgain, started);
        EXPECT_LT(ended, log.size()) << "the end is not in launcher.log";
        EXPECT_LT(started, log.size()) << "the start again is not in launcher.log";
        EXPECT_LT(back, log.size()) << "the server's return is not in launcher.log";

        // Started again as at first, and it serves.
        const std::vector<standin::Record> starts = install.records(server.program);
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_NE(starts[1].pid, starts[0].pid);
        EXPECT_EQ(starts[1].arguments, starts[0].arguments);
        EXPECT_EQ(starts[1].currentFolder, starts[0].currentFolder);
        const ProcessWatch secondProcess(starts[1].pid);
        EXPECT_TRUE(secondProcess.running());
        EXPECT_TRUE(connectOnce(server.address)) << server.address << " does not answer";

        // The other server was left alone.
        const std::string other = server.program == "php" ? "mysqld" : "php";
        const std::vector<standin::Record> otherStarts = install.records(other);
        ASSERT_EQ(otherStarts.size(), 1u);
        const ProcessWatch otherProcess(otherStarts[0].pid);
        EXPECT_TRUE(otherProcess.running());

        // The stop ends the server of the second start.
        ASSERT_TRUE(launcher.consoleEvent(SIGINT));
        EXPECT_EQ(launcher.waitForExit(60s), std::optional<uint32_t>(0)) << launcher.output();
        EXPECT_TRUE(launcher.output().ends_with(runningAgain + "\n" + stopLines)) << launcher.output();
        EXPECT_EQ(install.records("mysqladmin").size(), 1u);
        EXPECT_TRUE(secondProcess.waitForEnd(10s).has_value()) << "the " << server.serverName << " still runs";
        EXPECT_TRUE(otherProcess.waitForEnd(10s).has_value()) << "the other server still runs";
    }
}

// The web server serves for a moment after each start, then ends. Every start again comes after
// the pause for its end (at once, 5 s, 30 s, 60 s); the fifth end within ten minutes is not
// followed by a start: the database server is stopped in order and the launcher ends with 3.
TEST(LauncherWatch, WebServerThatKeepsEndingStopsTheLauncher) {
    constexpr uint64_t lifetimeMs = 2500;
    constexpr uint32_t exitCode = 9;
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    LaunchOptions options;
    options.behaviour["php"] = "record,stamp:php-start,end-after:" + std::to_string(lifetimeMs) + ":" +
                               std::to_string(exitCode) + ",serve:0.0.0.0:8080";
    RunningLauncher launcher(install, options);
    ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld", 0ms);
    ASSERT_TRUE(mysqld.has_value());
    const ProcessWatch database(mysqld->pid);

    const std::optional<uint32_t> status = launcher.waitForExit(200s);
    ASSERT_TRUE(status.has_value()) << "still running: " << launcher.output();
    EXPECT_EQ(*status, 3u);

    const std::string ended = "The web server stopped unexpectedly (exit status " + std::to_string(exitCode) +
                              "). Its log: " + layout.phpLog + ".";
    const std::string back = "The web server is running again.";
    const std::vector<std::string> expectedLines = {
        ended + " Starting it again...",
        back,
        ended + " Starting it again in 5 seconds...",
        back,
        ended + " Starting it again in 30 seconds...",
        back,
        ended + " Starting it again in 60 seconds...",
        back,
        ended,
    };
    const std::string output = launcher.output();
    EXPECT_EQ(linesStartingWith(output, "The web server "), expectedLines) << output;
    const std::string message =
        "The web server stopped 5 times within 10 minutes, so Pelluvia Server stopped trying to start it again, "
        "and has stopped.\n\nThe reason is usually at the end of its log:\n" +
        layout.phpLog + "\n\nOnce the cause is mended, start Pelluvia Server again.";
    EXPECT_TRUE(output.ends_with(ended + "\n" + stopLines + fatalBlock(message, layout.logsDir))) << output;
    EXPECT_EQ(linesStartingWith(output, "Starting the web server...").size(), 5u) << output;

    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    const size_t fatalAt = indexOf(log, "FATAL: " + message.substr(0, message.find('\n')));
    EXPECT_LT(fatalAt, log.size()) << "the message is not in launcher.log";
    EXPECT_LT(indexOf(log, ended), fatalAt) << "the fifth end is not in launcher.log before the message";
    EXPECT_LT(indexOf(log, "Shutting down..."), fatalAt) << "no stop in order before the message";

    // Five starts with the same arguments, each after the end of the one before and its pause.
    const std::vector<standin::Record> starts = install.records("php");
    ASSERT_EQ(starts.size(), 5u);
    for (const standin::Record& start : starts) EXPECT_EQ(start.arguments, starts[0].arguments);
    const std::vector<standin::Event> stamps = install.events("php-start");
    ASSERT_EQ(stamps.size(), 5u);
    const uint64_t pausesMs[] = {0, 5'000, 30'000, 60'000};
    for (size_t i = 0; i + 1 < stamps.size(); ++i) {
        EXPECT_GE(stamps[i + 1].milliseconds - stamps[i].milliseconds, lifetimeMs + pausesMs[i])
            << "start " << i + 2 << " came before the pause after end " << i + 1 << " was over";
    }

    // The database server was asked to stop by the administration tool, and did.
    const std::vector<standin::Record> admin = install.records("mysqladmin");
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0].arguments, adminArguments);
    const std::vector<standin::Event> request = install.events("shutdown-request");
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].pid, mysqld->pid);
    EXPECT_TRUE(database.waitForEnd(10s).has_value()) << "the database server still runs";
    EXPECT_EQ(install.records("mysqld").size(), 1u) << "the database server was started again";

    // Nothing started from the install still runs: the web servers of the five starts, the
    // database server, the launcher.
    EXPECT_EQ(killProcessesIn(install.root()), 0) << "processes of the install outlived the launcher";
}

}  // namespace
}  // namespace pelluvia::e2e

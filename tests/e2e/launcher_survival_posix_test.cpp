// What a school's Linux machine does to a running launcher: an administration tool that never
// ends, a console pipe whose reader has gone, and a first start by a user without rights on
// the data folder's parent, whose advice must work as printed.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/files.h"
#include "common/paths.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

// The launcher with the two servers up, their process watches, and the steps of the tool that
// is to stop the database server.
struct RunningServers {
    std::unique_ptr<ProcessWatch> database;
    std::unique_ptr<ProcessWatch> webServer;
};

RunningServers watchServers(const Install& install) {
    const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld", 0ms);
    const std::optional<standin::Record> php = install.waitForRecord("php", 0ms);
    if (!mysqld || !php) {
        ADD_FAILURE() << "the servers were not started";
        return {};
    }
    return {std::make_unique<ProcessWatch>(mysqld->pid), std::make_unique<ProcessWatch>(php->pid)};
}

// A database server that takes the tool's connection but never answers keeps the tool waiting;
// after 30 s the tool is killed and the stop goes on as for a failed tool.
TEST(LauncherSurvival, AnAdministrationToolThatNeverEndsIsKilledAfter30Seconds) {
    Install install;
    notFirstRun(install.layout());
    LaunchOptions options;
    options.behaviour["mysqld"] = "record,serve:127.0.0.1:33069";
    options.behaviour["mysqladmin"] = "record,sleep:600000";
    RunningLauncher launcher(install, options);
    ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    const RunningServers servers = watchServers(install);
    ASSERT_TRUE(servers.database && servers.webServer);

    const uint64_t eventAt = standin::steadyMilliseconds();
    ASSERT_TRUE(launcher.consoleEvent(SIGINT));
    const std::optional<standin::Record> admin = install.waitForRecord("mysqladmin", 10s);
    ASSERT_TRUE(admin.has_value());
    const ProcessWatch tool(admin->pid);
    EXPECT_EQ(launcher.waitForExit(60s), std::optional<uint32_t>(0)) << launcher.output();
    ASSERT_TRUE(launcher.endedAt().has_value());
    const uint64_t took = *launcher.endedAt() - eventAt;
    EXPECT_GE(took, 31'000u) << "the tool was not given its 30 s, or the pause was left out";
    EXPECT_LE(took, 36'000u) << "the stop went on waiting after the tool's 30 s";

    const std::optional<uint64_t> toolEnd = tool.waitForEnd(5s);
    const std::optional<uint64_t> webServerEnd = servers.webServer->waitForEnd(5s);
    const std::optional<uint64_t> databaseEnd = servers.database->waitForEnd(5s);
    ASSERT_TRUE(toolEnd.has_value()) << "the administration tool is still running";
    ASSERT_TRUE(webServerEnd.has_value()) << "the web server is still running";
    ASSERT_TRUE(databaseEnd.has_value()) << "the database server is still running";
    EXPECT_GE(*toolEnd, eventAt + 30'000);
    // Each watch sees its process's end a few milliseconds late at most, each on a thread of its
    // own: ends that came in order may be seen that much out of order.
    constexpr uint64_t seenLate = 20;
    EXPECT_GE(*webServerEnd + seenLate, *toolEnd) << "the web server was killed before the tool's time was up";
    EXPECT_GE(*databaseEnd + seenLate, *toolEnd + 1000) << "the database server was killed before the one-second pause";
    EXPECT_EQ(install.records("mysqladmin").size(), 1u);
}

// `launcher | tee log`, then Ctrl+C: tee goes first, and the stop's console line must not end
// the launcher before it has stopped both servers.
TEST(LauncherSurvival, AConsolePipeWhoseReaderHasGoneDoesNotCutTheStopShort) {
    Install install;
    notFirstRun(install.layout());
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::optional<File> writeEnd{File(ends[1])};
    LaunchOptions options;
    options.consoleOutput = &*writeEnd;
    options.behaviour["mysqld"] = "record,serve:127.0.0.1:33069:500";
    RunningLauncher launcher(install, options);
    writeEnd.reset();  // only the launcher holds the write end now
    ASSERT_TRUE(launcher.waitUntilRunning());
    const RunningServers servers = watchServers(install);
    ASSERT_TRUE(servers.database && servers.webServer);

    close(ends[0]);  // the reader goes
    ASSERT_TRUE(launcher.consoleEvent(SIGINT));
    EXPECT_EQ(launcher.waitForExit(30s), std::optional<uint32_t>(0)) << "not ended by its stop";
    EXPECT_EQ(install.records("mysqladmin").size(), 1u) << "the administration tool did not run";
    EXPECT_EQ(install.events("stopped").size(), 1u) << "the database server was not stopped in order";
    EXPECT_TRUE(servers.webServer->waitForEnd(5s).has_value()) << "the web server is still running";
    EXPECT_TRUE(servers.database->waitForEnd(5s).has_value()) << "the database server is still running";
}

// The command line of the permission advice: the indented line between two empty lines.
std::string adviceCommand(const std::string& output) {
    const std::string start = "\n\n    ";
    const size_t at = output.find(start);
    if (at == std::string::npos) return "";
    const size_t end = output.find("\n\n", at + start.size());
    return output.substr(at + start.size(), end == std::string::npos ? std::string::npos : end - at - start.size());
}

// Runs the launcher as the account "nobody", to its end.
CapturedOutput runAsNobody(const Install& install, const LaunchOptions& options) {
    applyEnvironment(install, options);
    test::unsetVariable("DISPLAY");  // no dialog to wait for
    ProcessSpec spec;
    spec.program = "/usr/bin/setpriv";
    spec.arguments = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", install.launcher()};
    return captureProcess(spec);
}

// A first start by a user who may not create the data folder: the advice's command, carried
// out as printed (sudo standing in as a program that runs its arguments), lets the next start
// create and write it.
TEST(LauncherSurvival, ThePermissionAdviceWorksOnADataFolderThatDoesNotExistYet) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the launcher as another user";
    Install install;
    // Everyone may reach the install; the data folder's parent belongs to root alone.
    ASSERT_EQ(chmod(install.root().c_str(), 0755), 0);
    const std::string programData = install.temp("system data");
    ASSERT_EQ(createDirectories(programData), std::nullopt);
    ASSERT_EQ(chmod(programData.c_str(), 0755), 0);
    const LaunchLayout layout = deriveLayout(install.launcher(), programData);
    LaunchOptions options;
    options.programData = programData;
    options.behaviour["mysql_install_db"] = "print:install tool ran,exit:1";  // ends the start early

    const CapturedOutput refused = runAsNobody(install, options);
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->code, 1u) << refused.output;
    EXPECT_NE(refused.output.find("ERROR: Could not create its data folder."), std::string::npos) << refused.output;
    const std::string command = adviceCommand(refused.output);
    ASSERT_NE(command.find("sudo"), std::string::npos) << refused.output;
    EXPECT_FALSE(test::fileExists(layout.dataRoot));

    const std::string sudoDir = install.temp("sudo");
    test::writeFile(joinPath({sudoDir, "sudo"}), "#!/bin/sh\nexec \"$@\"\n");
    ASSERT_EQ(chmod(joinPath({sudoDir, "sudo"}).c_str(), 0755), 0);
    ProcessSpec carryOut;
    carryOut.program = "/bin/sh";
    carryOut.arguments = {"-c", "PATH=\"$0:$PATH\"; " + command, sudoDir};
    const CapturedOutput fixed = captureProcess(carryOut);
    ASSERT_EQ(fixed.error, std::nullopt) << command << "\n" << fixed.output;

    const CapturedOutput allowed = runAsNobody(install, options);
    EXPECT_NE(allowed.output.find("ERROR: Could not set up the database."), std::string::npos)
        << "the start did not get past the data folder:\n" << allowed.output;
    EXPECT_TRUE(dirExists(layout.dbDataDir));
    EXPECT_NE(test::readFile(layout.launcherLog).find("Pelluvia Server starting."), std::string::npos);
}

}  // namespace
}  // namespace pelluvia::e2e

#endif

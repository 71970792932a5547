// The launcher with Apache in its runtime, through its binary, with the stand-in as httpd: the
// configuration check and then the start in the foreground, the configuration and PHP's settings
// written into the data folder, Apache's environment, readiness with the socket held by Apache's
// child (Windows; the prefork parent holds it on Linux), the graceful stop and the kill of the
// whole tree, a configuration Apache refuses, and the leftovers of a killed launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/environment.h"
#include "common/files.h"
#include "common/paths.h"
#include "server/apache_config.h"
#include "server/port_probe.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

const std::string databaseLine = "Starting the database engine...\n";
const std::string webServerLine = "Starting the web server...\n";
const std::string fallbackLine =
    "Could not open Pelluvia in its own window (see launcher.log) \u2014 opening it in your default browser instead.\n";
const std::string stopLines = "\nShutting down Pelluvia Server...\n";
const std::string gracefulStopFailure = "Could not ask the web server for its graceful stop";

// One start of Apache by the launcher: its configuration check, then its parent process, then
// the child process the parent started (the stand-in's child names its parent in AP_PARENT_PID).
struct ApacheStart {
    standin::Record check;
    standin::Record parent;
    standin::Record child;
};

bool hasEntry(const std::vector<std::string>& environment, std::string_view entry) {
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
}

// Waits for Apache's start number `earlier` + 1 (its three records); none when it did not come.
std::optional<ApacheStart> waitForApacheStart(const Install& install, size_t earlier = 0) {
    if (!install.waitForRecord(apacheProgramName, 30s, 3 * earlier + 2)) return std::nullopt;
    const std::vector<standin::Record> records = install.records(apacheProgramName);
    ApacheStart start{records[3 * earlier], records[3 * earlier + 1], records[3 * earlier + 2]};
    const std::string parentEntry = std::string(standin::apacheParentVariable) + "=" + std::to_string(start.parent.pid);
    EXPECT_FALSE(start.check.arguments.empty() || start.check.arguments[0] != "-t") << "not the check first";
    EXPECT_TRUE(hasEntry(start.child.environment, parentEntry)) << "the third record is not the parent's child";
    return start;
}

// The entries named `name` in any case (Windows names compare so).
std::vector<std::string> entriesNamed(const std::vector<std::string>& environment, std::string_view name) {
    std::vector<std::string> found;
    for (const std::string& entry : environment) {
        if (entry.size() <= name.size() || entry[name.size()] != '=') continue;
        if (std::ranges::equal(std::string_view(entry).substr(0, name.size()), name,
                               [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
            found.push_back(entry);
        }
    }
    return found;
}

// The log's last messages are the fatal entry of `message`.
void expectFatalLogEnd(const LaunchLayout& layout, const std::string& message) {
    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    const std::vector<std::string> fatal = test::splitLines("FATAL: " + message);
    ASSERT_GE(log.size(), fatal.size());
    EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(fatal.size()), log.end()), fatal);
}

bool logHolds(const LaunchLayout& layout, std::string_view message) {
    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    return std::ranges::any_of(log, [message](const std::string& line) { return line.find(message) != std::string::npos; });
}

// The check, then the start in the foreground, both on httpd.conf in the data folder, which holds
// the configuration of this layout; Apache runs in its server root with the database variables,
// and on Windows with PHP's folder first on PATH and PHP's settings for the web beside httpd.conf.
TEST(LauncherApache, ApacheGetsItsCheckItsStartItsFilesAndItsEnvironment) {
    Install install;
    install.addApache();
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    RunningLauncher launcher(install);
    ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    const std::optional<std::string> launcherPath = getEnvironmentVariable("PATH");  // what the launcher inherited
    ASSERT_TRUE(launcher.consoleEvent(SIGINT));
    EXPECT_EQ(launcher.waitForExit(60s), std::optional<uint32_t>(0)) << launcher.output();

    const std::optional<ApacheStart> apache = waitForApacheStart(install, 0);
    ASSERT_TRUE(apache.has_value());
    EXPECT_TRUE(install.records("php").empty()) << "PHP's built-in server was started beside Apache";
    EXPECT_EQ(apache->check.arguments, (std::vector<std::string>{"-t", "-f", layout.httpdConf}));
    EXPECT_EQ(apache->parent.arguments, (std::vector<std::string>{"-f", layout.httpdConf, "-DFOREGROUND"}));
    EXPECT_EQ(apache->check.currentFolder, layout.apacheDir);
    EXPECT_EQ(apache->parent.currentFolder, layout.apacheDir);

    EXPECT_EQ(test::readFile(layout.httpdConf), apacheConfigContent(layout));
    const std::string phpWebIni = joinPath({layout.webServerDir, phpWebIniName});
    if (nativePathStyle == PathStyle::windows) {
        EXPECT_EQ(test::readFile(phpWebIni), phpWebIniContent(layout));
    } else {
        // Debian's PHP loads its own settings; its sessions live in the web server's folder.
        EXPECT_FALSE(test::fileExists(phpWebIni));
        EXPECT_TRUE(dirExists(joinPath({layout.webServerDir, "sessions"})));
    }

    std::vector<std::string> additions = {"QUORLANE_DB_HOST=127.0.0.1:33069", "QUORLANE_DB_NAME=quorlane_erp",
                                          "QUORLANE_DB_USER=root", "QUORLANE_DB_PASS="};
    if (nativePathStyle == PathStyle::windows) {
        // The libraries PHP's extensions load are found through PATH, PHP's own folder first.
        ASSERT_TRUE(launcherPath.has_value());
        additions.push_back("PATH=" + parentPath(layout.phpPath) + ";" + *launcherPath);
        additions.push_back("PHP_INI_SCAN_DIR=" + layout.webServerDir);
        EXPECT_EQ(entriesNamed(apache->parent.environment, "PATH").size(), 1u) << "PATH twice";
    }
    for (const standin::Record* record : {&apache->check, &apache->parent}) {
        SCOPED_TRACE(record == &apache->check ? "check" : "start");
        const std::vector<std::string> environment = withoutWineAdditions(record->environment);
        ASSERT_GE(environment.size(), additions.size());
        EXPECT_EQ(std::vector<std::string>(environment.end() - static_cast<long>(additions.size()), environment.end()),
                  additions);
    }

    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    const auto starting = std::ranges::find(log, "Starting Apache: " + layout.httpdPath + " -f " + layout.httpdConf +
                                                     " -DFOREGROUND");
    ASSERT_NE(starting, log.end());
    ASSERT_NE(starting + 1, log.end());
    EXPECT_EQ(*(starting + 1), "Web server is up on port 8080");
}

// The launcher is ready once Apache answers on 8080 (Windows: the socket is its child's, a
// descendant of the process the launcher started). The stop asks Apache's parent for its graceful
// stop through its event (POSIX: SIGWINCH); a parent that ignores it is killed with its child once
// the graceful stop's time is over. Either way neither process runs afterwards.
TEST(LauncherApache, ReadyOnItsChildsSocketAndStoppedAsAWholeTree) {
    struct Case {
        std::string name;
        std::string parentSteps;
        bool heedsTheStop;
    };
    const std::vector<Case> cases = {
        {"a parent that heeds the graceful stop", "record,apache-parent:8080", true},
        {"a parent that ignores it", "record,apache-parent:8080:ignore-stop", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        install.addApache();
        const LaunchLayout& layout = install.layout();
        notFirstRun(layout);
        LaunchOptions options;
        options.behaviour[std::string(apacheProgramName)] = c.parentSteps;
        RunningLauncher launcher(install, options);
        ASSERT_TRUE(launcher.waitUntilRunning()) << launcher.output();
        const std::optional<ApacheStart> apache = waitForApacheStart(install, 0);
        ASSERT_TRUE(apache.has_value());
        const ProcessWatch parent(apache->parent.pid);
        const ProcessWatch child(apache->child.pid);
        ASSERT_TRUE(parent.running() && child.running());
        EXPECT_TRUE(connectOnce("127.0.0.1:8080")) << "nothing answers on the web server's port";
        EXPECT_TRUE(install.events("graceful-stop").empty());

        const uint64_t askedAt = standin::steadyMilliseconds();
        ASSERT_TRUE(launcher.consoleEvent(SIGINT));
        EXPECT_EQ(launcher.waitForExit(90s), std::optional<uint32_t>(0)) << launcher.output();
        EXPECT_TRUE(launcher.output().ends_with(fallbackLine + stopLines)) << launcher.output();

        const std::optional<uint64_t> parentEnd = parent.waitForEnd(10s);
        const std::optional<uint64_t> childEnd = child.waitForEnd(10s);
        EXPECT_TRUE(parentEnd.has_value()) << "Apache's parent still runs";
        EXPECT_TRUE(childEnd.has_value()) << "Apache's child still runs";
        EXPECT_FALSE(connectOnce("127.0.0.1:8080")) << "the web server's port still answers";
        EXPECT_FALSE(logHolds(layout, gracefulStopFailure)) << "the graceful stop could not even be asked for";

        const std::vector<standin::Event> graceful = install.events("graceful-stop");
        if (c.heedsTheStop) {
            ASSERT_EQ(graceful.size(), 1u) << "the graceful stop never came";
            EXPECT_EQ(graceful[0].pid, apache->parent.pid);
        } else {
            EXPECT_TRUE(graceful.empty());
            // Killed only once the graceful stop had its time (8 s from the request, which comes
            // after the console event).
            ASSERT_TRUE(parentEnd.has_value());
            EXPECT_GE(*parentEnd, askedAt + 7'500) << "killed before the graceful stop had its time";
        }
    }
}

// A configuration Apache refuses ends the start before Apache runs, with Apache's own lines (blank
// lines left out, each trimmed) and its error log named; its output is kept in that log. Apache
// that cannot load PHP's module on Windows lacks the Visual C++ runtime: the remedy says so.
TEST(LauncherApache, ARefusedConfigurationEndsTheStartWithApachesWords) {
    const std::string refusal = "The web server could not start: Apache refused its configuration.\n\n";
    const std::string moduleLine =
        "httpd.exe: Syntax error on line 20 of C:/data/httpd.conf: Cannot load C:/x/runtime/php/php8apache2_4.dll "
        "into server: stand-in reason";
    const std::string visualCppRemedy =
        "This computer has an older Visual C++ Runtime installed than the bundled PHP needs. Fix: install the "
        "latest \"Microsoft Visual C++ Redistributable (x64)\" from Microsoft's website on this computer, then "
        "start Pelluvia Server again.";
    struct Case {
        std::string name;
        std::string checkSteps;
        std::string printed;  // what Apache printed, as its error log keeps it
        std::string message;  // before "\n\nDetails were written to:\n<apache-error.log>"
        std::string details = "Details were written to:\n";
    };
    std::vector<Case> cases = {
        {"Apache's own lines",
         "record,print-err:AH00526: Syntax error on line 40 of C:/data/httpd.conf:,print-err:,"
         "print-err:   Invalid command 'PHPIniDir' perhaps misspelled   ,exit:1",
         "AH00526: Syntax error on line 40 of C:/data/httpd.conf:\n\n   Invalid command 'PHPIniDir' perhaps "
         "misspelled   \n",
         refusal + "AH00526: Syntax error on line 40 of C:/data/httpd.conf:\nInvalid command 'PHPIniDir' perhaps "
                   "misspelled"},
        {"nothing printed", "record,exit:3", "", refusal + "exit status 3"},
    };
    if (nativePathStyle == PathStyle::windows) {
        cases.push_back({"PHP's module cannot be loaded", "record,print-err:" + moduleLine + ",exit:1", moduleLine + "\n",
                         "The web server could not start.\n\n" + visualCppRemedy, "Full details were written to:\n"});
    } else {
        // Debian's module needs no Visual C++ runtime: Apache's words only.
        cases.push_back({"PHP's module cannot be loaded", "record,print-err:" + moduleLine + ",exit:1", moduleLine + "\n",
                         refusal + moduleLine});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        install.addApache();
        const LaunchLayout& layout = install.layout();
        notFirstRun(layout);
        LaunchOptions options;
        options.behaviour[std::string(apacheProgramName) + "_check"] = c.checkSteps;
        const LaunchResult run = runLauncher(install, options);

        const std::string message = c.message + "\n\n" + c.details + layout.apacheErrorLog;
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(run.output, databaseLine + webServerLine + fatalBlock(message, layout.logsDir));
        expectFatalLogEnd(layout, message);
        EXPECT_EQ(test::readFile(layout.apacheErrorLog), c.printed);
        const std::vector<standin::Record> apache = install.records(apacheProgramName);
        ASSERT_EQ(apache.size(), 1u) << "Apache was started after its check failed";
        EXPECT_EQ(apache[0].arguments, (std::vector<std::string>{"-t", "-f", layout.httpdConf}));
    }
}

// A launcher killed from outside leaves Apache's parent and child running; the next start ends
// both before it starts its own Apache. The old database server is stopped by the test itself, so
// that only Apache is left over (under Wine the sockets' table names no owner, so a database
// server left on its port is not found there; launcher_instances_test covers it on Linux).
TEST(LauncherApache, AStartAfterAKilledLauncherEndsItsApacheFirst) {
    Install install;
    install.addApache();
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    std::optional<ApacheStart> old;
    std::optional<standin::Record> oldMysqld;
    {
        RunningLauncher killed(install);
        ASSERT_TRUE(killed.waitUntilRunning()) << killed.output();
        old = waitForApacheStart(install, 0);
        oldMysqld = install.waitForRecord("mysqld", 0ms);
    }  // killed here, as Task Manager would
    ASSERT_TRUE(old && oldMysqld);
    const ProcessWatch oldParent(old->parent.pid);
    const ProcessWatch oldChild(old->child.pid);
    ASSERT_TRUE(oldParent.running() && oldChild.running()) << "the killed launcher took Apache with it";

    {
        const ProcessWatch oldDatabase(oldMysqld->pid);
        ProcessSpec admin;
        admin.program = layout.mysqladminPath;
        admin.environmentAdditions = std::vector<std::string>{behaviourVariable("mysqladmin") + "=send:127.0.0.1:33069:shutdown"};
        ASSERT_EQ(runProcess(admin), std::nullopt);
        ASSERT_TRUE(oldDatabase.waitForEnd(10s).has_value());
    }

    LaunchOptions options;
    options.portsMayBeInUse = true;
    RunningLauncher next(install, options);
    ASSERT_TRUE(next.waitUntilRunning()) << next.output();
    EXPECT_TRUE(oldParent.waitForEnd(0ms).has_value()) << "the earlier Apache parent still runs";
    EXPECT_TRUE(oldChild.waitForEnd(0ms).has_value()) << "the earlier Apache child still runs";
    EXPECT_TRUE(logHolds(layout, "A web server of this installation is still running (pid " +
                                     std::to_string(old->parent.pid) + "), left by an earlier start; ending it."));
    EXPECT_EQ(next.output().find("in use by another program"), std::string::npos) << next.output();
    EXPECT_TRUE(install.events("graceful-stop").empty()) << "a leftover is ended, not asked";

    const std::optional<ApacheStart> fresh = waitForApacheStart(install, 1);
    ASSERT_TRUE(fresh.has_value()) << "the next start did not start its own Apache";
    const ProcessWatch freshParent(fresh->parent.pid);
    EXPECT_TRUE(freshParent.running());
    ASSERT_TRUE(next.consoleEvent(SIGINT));
    EXPECT_EQ(next.waitForExit(60s), std::optional<uint32_t>(0)) << next.output();
    EXPECT_TRUE(freshParent.waitForEnd(10s).has_value());
}

}  // namespace
}  // namespace pelluvia::e2e

// Whole runs of the launcher through its binary, with stand-ins for the database programs, PHP
// and the browser helper: what it prints and logs, the files it writes, and how it starts each
// child. Every run ends through a console event once the launcher is running.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/error.h"
#include "common/files.h"
#include "common/paths.h"
#include "launcher/banner.h"
#include "server/command_line.h"
#include "server/web_server.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

const std::string separator(40, '=');
const std::string fallbackLine =
    "Could not open Pelluvia in its own window (see launcher.log) \u2014 opening it in your default browser instead.\n";
const std::string fallbackLogLine =
    "WebView2 runtime not detected (err=<nil>, version=\"\") \u2014 will fall back to the system browser";
const std::string stopLines = "\nShutting down Pelluvia Server...\n";
const std::string createStatement = "CREATE DATABASE IF NOT EXISTS `quorlane_erp` CHARACTER SET utf8mb4;";

// A path as my.ini holds it: every backslash doubled, nothing else changed.
std::string optionValue(std::string_view path) {
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '\\') out += '\\';
    }
    return out;
}

// The server reads and writes files only in data/files, beside the database's folder.
std::string expectedIni(const LaunchLayout& layout) {
    return "[mysqld]\nbasedir=" + optionValue(layout.mysqlBaseDir) + "\ndatadir=" + optionValue(layout.dbDataDir) +
           "\nport=33069\nbind-address=127.0.0.1\nsecure_file_priv=" +
           optionValue(joinPath({layout.dataRoot, "data", "files"})) + "\n";
}

// The log messages from the last run's separator on.
std::vector<std::string> lastRunLog(const Install& install) {
    const std::vector<std::string> log = logMessages(test::readFile(install.layout().launcherLog));
    const auto start = std::find(log.rbegin(), log.rend(), separator);
    if (start == log.rend()) return {};
    return std::vector<std::string>(start.base() - 1, log.end());
}

// Starts the launcher, waits until it runs without a window, stops it with a console event and
// gives what it printed. Fails the test when any of that does not happen.
std::string runAndStop(const Install& install, const LaunchOptions& options = {}) {
    RunningLauncher launcher(install, options);
    EXPECT_TRUE(launcher.waitUntilRunning()) << launcher.output();
    EXPECT_TRUE(launcher.consoleEvent(SIGINT));
    EXPECT_EQ(launcher.waitForExit(30s), std::optional<uint32_t>(0)) << launcher.output();
    return launcher.output();
}

bool hasEntry(const std::vector<std::string>& environment, std::string_view entry) {
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
}

TEST(LauncherRun, FirstRunInFull) {
    Install install;
    const LaunchLayout& layout = install.layout();
    LaunchOptions options;
    options.behaviour["mysql_install_db"] =
        "record,make-datadir,print:Installing system tables: done,print-err:warning: no time zone data";
    options.behaviour["mysqld"] = "record,print:mysqld: ready for connections,serve:127.0.0.1:33069";
    options.behaviour["php"] = "record,print-err:PHP Development Server started,serve:0.0.0.0:8080";
    const std::string output = runAndStop(install, options);

    EXPECT_EQ(output, "First run \u2014 setting up the database (this takes a minute)...\n"
                      "Starting the database engine...\n"
                      "Starting the web server...\n" +
                          bannerText(localLanIP()) + "First run \u2014 opening the setup page...\n" + fallbackLine +
                          stopLines);

    const std::vector<std::string> expectedLog = {
        separator,
        "Pelluvia Server starting. Install dir: " + install.dir(),
        "First run \u2014 initializing database data directory at " + layout.dbDataDir,
        "mysql_install_db output:",
        "Installing system tables: done",
        "warning: no time zone data",
        "",
        "Starting mysqld: " + layout.mysqldPath + " --defaults-file=" + layout.myIni,
        "Database is up on port 33069",
        "Starting php: " + layout.phpPath + " -S 0.0.0.0:8080 -t " + layout.appDir,
        "Web server is up on port 8080",
        fallbackLogLine,
        "Shutting down...",
    };
    EXPECT_EQ(logMessages(test::readFile(layout.launcherLog)), expectedLog);

    EXPECT_TRUE(dirExists(joinPath({layout.dbDataDir, "mysql"})));
    EXPECT_EQ(test::readFile(layout.myIni), expectedIni(layout));
    EXPECT_EQ(test::readFile(layout.mysqldLog), "mysqld: ready for connections\n");
    EXPECT_EQ(test::readFile(layout.phpLog), "PHP Development Server started\n");
}

// Each child gets its arguments as single arguments despite the blank in the install path;
// the database programs run in the launcher's folder with its environment, PHP in the
// application folder with the four database variables last, replacing an inherited one.
TEST(LauncherRun, ChildrenGetTheirArgumentsFolderAndEnvironment) {
    Install install;
    const LaunchLayout& layout = install.layout();
    LaunchOptions options;
    options.environment = {{"PELLUVIA_E2E_INHERITED", "yes"}};
#ifdef _WIN32
    // Names of variables compare without case on Windows.
    options.environment.emplace_back("quorlane_db_host", "elsewhere:3306");
#else
    options.environment.emplace_back("QUORLANE_DB_HOST", "elsewhere:3306");
#endif
    runAndStop(install, options);

    const std::vector<standin::Record> all = install.records();
    std::vector<std::string> order;
    for (const standin::Record& record : all) order.push_back(programBaseName(record.program));
    EXPECT_EQ(order, (std::vector<std::string>{"mysql_install_db", "mysqld", "mysql", "php",
                                               std::string(browserProgramName), "mysqladmin"}));

    // The launcher's current folder is the one it inherited from this test.
    const Result<std::string> ownFolder = currentFolder();
    ASSERT_TRUE(ownFolder.has_value());
    const std::optional<standin::Record> installTool = install.waitForRecord("mysql_install_db", 0ms);
    const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld", 0ms);
    const std::optional<standin::Record> mysql = install.waitForRecord("mysql", 0ms);
    const std::optional<standin::Record> php = install.waitForRecord("php", 0ms);
    ASSERT_TRUE(installTool && mysqld && mysql && php);

    EXPECT_EQ(installTool->arguments, (std::vector<std::string>{"--datadir=" + layout.dbDataDir, "--default-user"}));
    EXPECT_EQ(mysqld->arguments, (std::vector<std::string>{"--defaults-file=" + layout.myIni}));
    EXPECT_EQ(mysql->arguments, (std::vector<std::string>{"-h127.0.0.1", "-P33069", "-uroot", "-e", createStatement}));
    EXPECT_EQ(php->arguments, (std::vector<std::string>{"-S", "0.0.0.0:8080", "-t", layout.appDir, "-d",
                                                         "pelluvia.data_folder=" + layout.dataRoot}));

    for (const standin::Record* record : {&*installTool, &*mysqld, &*mysql}) {
        SCOPED_TRACE(record->program);
        EXPECT_EQ(record->currentFolder, *ownFolder);
        EXPECT_TRUE(hasEntry(record->environment, "PELLUVIA_E2E_INHERITED=yes"));
        for (const std::string& entry : record->environment) EXPECT_FALSE(entry.starts_with("QUORLANE_DB_NAME="));
    }

    EXPECT_EQ(php->currentFolder, layout.appDir);
    const std::vector<std::string> environment = withoutWineAdditions(php->environment);
    EXPECT_TRUE(hasEntry(environment, "PELLUVIA_E2E_INHERITED=yes"));
    std::vector<std::string> added{"QUORLANE_DB_HOST=127.0.0.1:33069", "QUORLANE_DB_NAME=quorlane_erp",
                                   "QUORLANE_DB_USER=root", "QUORLANE_DB_PASS="};
    // On Linux PHP's built-in server gets its workers (the test's environment names none).
    if (nativePathStyle == PathStyle::posix) {
        added.push_back("PHP_CLI_SERVER_WORKERS=" + std::to_string(builtInServerWorkers(std::thread::hardware_concurrency())));
    }
    ASSERT_GE(environment.size(), added.size());
    EXPECT_EQ(std::vector<std::string>(environment.end() - static_cast<long>(added.size()), environment.end()), added);
    for (const std::string& entry : environment) EXPECT_EQ(entry.find("elsewhere"), std::string::npos) << entry;
}

// The browser helper gets the setup page on the run that set up the database, the start page on
// the next; that run skips the set-up and writes my.ini afresh over a user's edit.
TEST(LauncherRun, SecondRunSkipsTheSetUpRewritesMyIniAndOpensTheStartPage) {
    Install install;
    const LaunchLayout& layout = install.layout();
    runAndStop(install);
    test::writeFile(layout.myIni, "[mysqld]\r\nport=3306\r\ninnodb_buffer_pool_size=4G\r\n");

    const std::string output = runAndStop(install);
    EXPECT_EQ(output, "Starting the database engine...\nStarting the web server...\n" + bannerText(localLanIP()) +
                          fallbackLine + stopLines);
    EXPECT_EQ(lastRunLog(install),
              (std::vector<std::string>{
                  separator,
                  "Pelluvia Server starting. Install dir: " + install.dir(),
                  "Starting mysqld: " + layout.mysqldPath + " --defaults-file=" + layout.myIni,
                  "Database is up on port 33069",
                  "Starting php: " + layout.phpPath + " -S 0.0.0.0:8080 -t " + layout.appDir,
                  "Web server is up on port 8080",
                  fallbackLogLine,
                  "Shutting down...",
              }));
    EXPECT_EQ(test::readFile(layout.myIni), expectedIni(layout));
    EXPECT_EQ(install.records("mysql_install_db").size(), 1u);

    const std::vector<standin::Record> browser = install.records(browserProgramName);
    ASSERT_EQ(browser.size(), 2u);
#ifdef _WIN32
    // The command interpreter's start command, with an empty window title before the URL.
    EXPECT_EQ(browser[0].commandLine, "cmd /c start \"\" http://localhost:8080/install/");
    EXPECT_EQ(browser[1].commandLine, "cmd /c start \"\" http://localhost:8080/");
    EXPECT_EQ(browser[1].arguments, (std::vector<std::string>{"/c", "start", "", "http://localhost:8080/"}));
#else
    EXPECT_EQ(browser[0].arguments, (std::vector<std::string>{"http://localhost:8080/install/"}));
    EXPECT_EQ(browser[1].arguments, (std::vector<std::string>{"http://localhost:8080/"}));
#endif
}

#ifndef _WIN32
// A browser helper that cannot be started: the console says so with the address to open by hand,
// the log keeps the error, and the launcher runs on until it is stopped. (Windows finds its
// command interpreter in the system folder whatever PATH holds, so the start fails only here.)
TEST(LauncherRun, ABrowserThatCannotBeStartedIsSaidWithTheAddress) {
    Install install;
    const LaunchLayout& layout = install.layout();
    notFirstRun(layout);
    LaunchOptions options;
    options.environment = {{"PATH", install.temp("no-programs-here")}};
    RunningLauncher launcher(install, options);
    const std::string error = "program \"xdg-open\" not found through PATH";
    const std::string said =
        "Could not start your default browser (" + error + "). Open http://localhost:8080/ in a web browser yourself.\n";
    ASSERT_TRUE(launcher.waitForOutput(said, 60s)) << launcher.output();
    EXPECT_TRUE(launcher.consoleEvent(SIGINT));
    EXPECT_EQ(launcher.waitForExit(30s), std::optional<uint32_t>(0)) << launcher.output();
    EXPECT_EQ(launcher.output(), "Starting the database engine...\nStarting the web server...\n" +
                                     bannerText(localLanIP()) + fallbackLine + said + stopLines);
    const std::vector<std::string> log = lastRunLog(install);
    EXPECT_NE(std::find(log.begin(), log.end(), "warning: could not start the default browser: " + error), log.end());
    EXPECT_TRUE(install.records(browserProgramName).empty());
}
#endif

// A create-database command that fails leaves one warning entry with its error and its own
// output, and the start goes on to the web server.
TEST(LauncherRun, CreateDatabaseFailureOnlyWarns) {
    struct Case {
        std::string name;
        std::string mysqlSteps;  // empty: the program is missing
    };
    const std::vector<Case> cases = {
        {"fails with output", "record,print:ERROR 1045 (28000): Access denied for user 'root'@'localhost',exit:5"},
        {"missing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        const LaunchLayout& layout = install.layout();
        LaunchOptions options;
        std::vector<std::string> warning;
        if (c.mysqlSteps.empty()) {
            removePath(layout.mysqlPath);
            warning = {"warning: could not confirm the database exists: fork/exec " + layout.mysqlPath + ": " +
                       systemMessage(2) + " "};
        } else {
            options.behaviour["mysql"] = c.mysqlSteps;
            warning = {"warning: could not confirm the database exists: exit status 5 ERROR 1045 (28000): Access "
                       "denied for user 'root'@'localhost'",
                       ""};
        }
        const std::string output = runAndStop(install, options);
        EXPECT_NE(output.find(fallbackLine), std::string::npos) << output;
        EXPECT_EQ(output.find("warning"), std::string::npos) << output;

        const std::vector<std::string> log = lastRunLog(install);
        const auto up = std::find(log.begin(), log.end(), "Database is up on port 33069");
        ASSERT_NE(up, log.end());
        std::vector<std::string> expected = warning;
        expected.push_back("Starting php: " + layout.phpPath + " -S 0.0.0.0:8080 -t " + layout.appDir);
        expected.push_back("Web server is up on port 8080");
        EXPECT_EQ(std::vector<std::string>(up + 1, std::min(log.end(), up + 1 + static_cast<long>(expected.size()))),
                  expected);
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& m) { return m.starts_with("warning"); }), 1);
    }
}

}  // namespace
}  // namespace pelluvia::e2e

// The launcher's first steps and its fatal path, through the real binary.
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/files.h"
#include "common/paths.h"
#include "server/process.h"
#include "tests/e2e/launcher_harness.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelluvia::e2e {
namespace {

const std::string separator(40, '=');

// Without a runtime the first run stops at the initialisation tool, which cannot be started:
// a failure whose details went to the log, so the console names the logs folder.
TEST(LauncherStart, FirstEntriesAndTheFatalBlockWhenTheToolIsMissing) {
    Install install(/*withRuntime=*/false);
    const LaunchLayout& layout = install.layout();
    const LaunchResult run = runLauncher(install);
    EXPECT_EQ(run.exitCode, 1u);

    const std::string message = "Could not set up the database.\n\nfork/exec " + layout.installDbPath + ": ";
    EXPECT_TRUE(run.output.starts_with(
        "First run \u2014 setting up the database (this takes a minute)...\n\nERROR: " + message))
        << run.output;
    EXPECT_TRUE(run.output.ends_with("\n\nDetails were written to:\n" + layout.launcherLog +
                                     "\n\nLog files are in: " + layout.logsDir + "\n"))
        << run.output;

    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    ASSERT_GE(log.size(), 8u);
    EXPECT_EQ(log[0], separator);
    EXPECT_EQ(log[1], "Pelluvia Server starting. Install dir: " + install.dir());
    EXPECT_EQ(log[2], "First run \u2014 initializing database data directory at " + layout.dbDataDir);
    EXPECT_EQ(log[3], "mysql_install_db output:");
    EXPECT_EQ(log[4], "");
    EXPECT_EQ(log[5], "FATAL: Could not set up the database.");
    EXPECT_EQ(log[6], "");
    EXPECT_TRUE(log[7].starts_with("fork/exec " + layout.installDbPath + ": ")) << log[7];
    EXPECT_TRUE(dirExists(layout.dbDataDir));
}

TEST(LauncherStart, TwoRunsAppendToOneLog) {
    Install install(false);
    runLauncher(install);
    runLauncher(install);
    const std::vector<std::string> log = logMessages(test::readFile(install.layout().launcherLog));
    std::vector<size_t> starts;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] == separator) starts.push_back(i);
    }
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], 0u);
    EXPECT_EQ(log[starts[1] + 1], "Pelluvia Server starting. Install dir: " + install.dir());
    EXPECT_EQ(std::count(log.begin(), log.end(), "FATAL: Could not set up the database."), 2);
}

// A data root that cannot be created: the short message only, no logs folder named, no log file.
TEST(LauncherStart, DataRootThatCannotBeCreated) {
    Install install(false);
    const std::string blocker = install.temp("a file");
    test::writeFile(blocker, "not a folder");
    LaunchOptions options;
    options.programData = std::optional<std::string>(blocker);
    const LaunchResult run = runLauncher(install, options);
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_TRUE(run.output.starts_with("\nERROR: Could not create its data folder.\n\nmkdir " + blocker + ": "))
        << run.output;
    EXPECT_TRUE(run.output.ends_with("\n\n")) << run.output;
    EXPECT_EQ(run.output.find("Log files are in:"), std::string::npos);
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 5) << run.output;
    EXPECT_FALSE(test::fileExists(joinPath({blocker, "PelluviaERP"})));
}

#ifdef _WIN32
// Under Wine the default data folder lies in the test prefix, so it can be used for real.
TEST(LauncherStart, ProgramDataUnsetOrEmptyMeansTheDefaultFolder) {
    const std::string defaultRoot = "C:\\ProgramData\\PelluviaERP";
    for (const std::optional<std::string>& programData : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Install install(false);
        LaunchOptions options;
        options.programData = programData;
        runLauncher(install, options);
        const std::string log = test::readFile(defaultRoot + "\\logs\\launcher.log");
        EXPECT_NE(log.find("Pelluvia Server starting. Install dir: " + install.dir() + "\n"), std::string::npos);
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(defaultRoot), ignored);
    }
}
#else
// As an ordinary user the data folder cannot be created under a folder root owns: the advice
// names the folder and the command that hands it over.
TEST(LauncherStart, PermissionAdviceForAnUnprivilegedUser) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    Install install(false);
    const std::string programData = install.temp("root only");
    ASSERT_EQ(mkdir(programData.c_str(), 0755), 0);
    chmod(install.temp("").c_str(), 0755);
    chmod(install.dir().c_str(), 0755);
    const std::string dataRoot = joinPath({programData, "PelluviaERP"});
    test::setVariable("ProgramData", programData);
    ProcessSpec spec;
    spec.program = "/usr/bin/setpriv";
    spec.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", install.launcher()};
    const CapturedOutput run = captureProcess(spec);
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->text, "exit status 1");
    const std::string expectedStart =
        "\nERROR: Could not create its data folder.\n\nmkdir " + dataRoot + ": " + systemMessage(EACCES) + "\n\n";
    EXPECT_TRUE(run.output.starts_with(expectedStart)) << run.output;
    EXPECT_NE(run.output.find("\n\n    sudo mkdir -p \"" + dataRoot + "\" && sudo chown -R nobody \"" + dataRoot +
                              "\"\n\nthen start Pelluvia Server again.\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Log files are in:"), std::string::npos);
}
#endif

}  // namespace
}  // namespace pelluvia::e2e

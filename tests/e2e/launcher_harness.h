// Running the real launcher against a temporary install folder and a temporary data folder.
#pragma once

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "server/layout.h"
#include "server/process.h"
#include "tests/e2e/processes.h"
#include "tests/stand-ins/stand_in.h"
#include "tests/support/support.h"

namespace pelluvia::e2e {

using namespace std::chrono_literals;

// The names of the programs the launcher starts, as the stand-in copies are named (without
// ".exe"): the five database programs, PHP, and the browser helper of this platform ("cmd" on
// Windows, "xdg-open" on POSIX).
inline constexpr std::string_view runtimeProgramNames[] = {"mysqld", "mysql", "mysqladmin", "mysql_install_db",
                                                          "mysql_upgrade", "mysqldump", "php"};
// Apache's program, as its stand-in copy is named; only an install given Apache has it.
inline constexpr std::string_view apacheProgramName = "httpd";
#ifdef _WIN32
inline constexpr std::string_view browserProgramName = "cmd";
#else
inline constexpr std::string_view browserProgramName = "xdg-open";
#endif

// A temporary install folder whose path holds a blank, with the launcher in it and, unless
// asked otherwise, the stand-in under the name of every program the launcher starts. A stand-in
// copy under the browser helper's name lies in a folder of its own, put first on PATH for every
// run, so no real browser ever starts. Its data folder holds a backup of the moment the install
// was made, so that no automatic backup is due. The stand-ins record their starts and events in files of
// the install (see tests/stand-ins/stand_in.h). When the install goes, every process started
// from its temporary folder is killed first.
class Install {
public:
    explicit Install(bool withRuntime = true);
    ~Install();
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& launcher() const { return launcher_; }
    // The ProgramData the launcher gets by default, and what it derives from it.
    const std::string& programData() const { return programData_; }
    const LaunchLayout& layout() const { return layout_; }
    std::string temp(std::string_view name) const { return temp_ / name; }
    // The temporary folder that holds everything of this install.
    const std::string& root() const { return temp_.path(); }
    bool withRuntime() const { return withRuntime_; }
    // Puts the stand-in in the runtime as Apache's program (layout().httpdPath), so that the
    // launcher runs Apache instead of PHP's built-in server.
    void addApache() const;

    // The folder put first on PATH, holding the browser helper's stand-in.
    std::string browserDir() const { return temp_ / "browser"; }
    std::string recordFile() const { return temp_ / "records.txt"; }
    std::string eventsFile() const { return temp_ / "events.txt"; }

    // The records of every stand-in start so far, in order; only those of the program `name`
    // ("mysqld", "cmd", ...) when given.
    std::vector<standin::Record> records(std::string_view name = {}) const;
    // Every event stamped so far, in order; only those with the label when given.
    std::vector<standin::Event> events(std::string_view label = {}) const;
    // Waits until the program `name` has written more than `earlier` records; gives the first
    // of the new ones.
    std::optional<standin::Record> waitForRecord(std::string_view name, std::chrono::milliseconds timeout = 30s,
                                                 size_t earlier = 0) const;

private:
    test::TempDir temp_;
    std::string dir_;
    std::string launcher_;
    std::string programData_;
    LaunchLayout layout_;
    bool withRuntime_;
};

struct LaunchOptions {
    // ProgramData for this run: the install's own by default, unset when nothing.
    std::optional<std::optional<std::string>> programData;
    // Stand-in steps per program name ("mysqld", "php", "cmd", ...), see tests/stand-ins/stand_in.h;
    // a program not named here behaves as its real namesake does when all goes well.
    std::map<std::string, std::string> behaviour;
    // Further variables for the launcher's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // The launcher's standard output and standard error (a pipe's write end, say) instead of the
    // console file that output() reads; it stays the caller's.
    const File* consoleOutput = nullptr;
    // Whether the ports may be held when the launcher starts (by another launcher, or by what an
    // earlier one left); by default they must be free.
    bool portsMayBeInUse = false;
    // POSIX: run the launcher as the service manager does, with SYSTEMD_EXEC_PID set to its own
    // process id (a shell sets it, then becomes the launcher).
    bool asSystemdService = false;
};

struct LaunchResult {
    std::string output;  // standard output and standard error, in order
    uint32_t exitCode = 0;
    MaybeError startError;
};

// A database folder as an earlier run's install tool left it, with the stand-ins' version record:
// a start over it is not a first run and finds nothing to upgrade.
void notFirstRun(const LaunchLayout& layout);

// What `fatal` prints: an empty line, the message, an empty line, and the logs folder when the
// details went to a log.
std::string fatalBlock(const std::string& message, const std::string& logsDir);

// The stand-in variable that chooses the steps of the program `name` (mysqld -> PELLUVIA_STAND_IN_MYSQLD).
std::string behaviourVariable(std::string_view name);

// The launcher started in the background, its standard output and standard error going to a
// file of the install. A launcher still running at the end is killed.
class RunningLauncher {
public:
    explicit RunningLauncher(const Install& install, const LaunchOptions& options = {});
    ~RunningLauncher();
    RunningLauncher(const RunningLauncher&) = delete;
    RunningLauncher& operator=(const RunningLauncher&) = delete;

    bool started() const { return process_.has_value(); }
    uint32_t pid() const { return process_ ? process_->pid() : 0; }
    // What it printed so far.
    std::string output() const;
    // Waits until the output holds `text`; false when the launcher ended or the time ran out first.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout = 30s) const;
    // Waits until the launcher has reached its running phase without a window: the browser
    // helper has been started, and a moment has passed for the console control handler, which
    // the launcher registers right after, and which prints nothing. False when it did not get there.
    bool waitUntilRunning(std::chrono::milliseconds timeout = 30s) const;
    // A console event (see sendConsoleEvent).
    bool consoleEvent(int signal = SIGINT) const;
    // Waits for the end; the exit status, or none when it is still running after `timeout`.
    std::optional<uint32_t> waitForExit(std::chrono::milliseconds timeout);
    // When the launcher was seen ended, on the stand-ins' clock; none while it runs.
    std::optional<uint64_t> endedAt() const;

private:
    const Install& install_;
    std::string outputPath_;
    std::optional<File> outputFile_;
    std::optional<ChildProcess> process_;
    std::unique_ptr<ProcessWatch> watch_;
    size_t earlierBrowserStarts_ = 0;
};

// Runs the launcher to its end (two minutes at most) and gives what it printed and its exit
// status. Whatever it left running is killed afterwards.
LaunchResult runLauncher(const Install& install, const LaunchOptions& options = {});

// Applies the options to this process's environment, which the launcher inherits: ProgramData,
// the stand-ins' steps (every stand-in variable not named in the options is removed), their
// record and event files, and PATH with the browser helper's folder first.
void applyEnvironment(const Install& install, const LaunchOptions& options);

// A log's lines with the "[YYYY-MM-DD HH:MM:SS] " prefix removed from each entry's first line;
// fails the test when an entry's time does not have that layout.
std::vector<std::string> logMessages(std::string_view logText);

// Environment entries without those Wine adds to every process it starts.
std::vector<std::string> withoutWineAdditions(const std::vector<std::string>& environment);

// The file name of a path without its folder and extension.
std::string programBaseName(std::string_view path);

// Removes a file, or a folder with everything in it; fails the test when that does not work.
void removePath(const std::string& path);

}  // namespace pelluvia::e2e

#include "tests/e2e/launcher_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "backup/rotation.h"
#include "common/environment.h"
#include "common/paths.h"
#include "server/port_probe.h"
#include "server/process.h"

namespace pelluvia::e2e {

namespace {

#ifdef _WIN32
constexpr std::string_view exe = ".exe";
constexpr char pathListSeparator = ';';
#else
constexpr std::string_view exe = "";
constexpr char pathListSeparator = ':';
#endif

std::string programFile(std::string_view name) {
    return std::string(name) + std::string(exe);
}

std::string readIfPresent(const std::string& path) {
    Result<std::string> text = readWholeFile(path);
    return text ? *text : std::string();
}

// PATH as the test program got it, before any run put a browser folder in front.
const std::optional<std::string>& originalPath() {
    // Read once, at the first call, which applyEnvironment makes before it sets PATH. Later runs
    // therefore put their folder before the original value instead of stacking one browser folder
    // on another.
    static const std::optional<std::string> path = getEnvironmentVariable("PATH");
    return path;
}

// The launcher's two ports must be free before it starts, or it would take another program's
// server for its own. The servers of the test before may still be ending.
void expectPortsFree() {
    for (const char* address : {"127.0.0.1:33069", "127.0.0.1:8080"}) {
        // Each address gets its own ten seconds, so the two together can take about twenty.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (connectOnce(address) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        // The loop ends on a free port or on the deadline; this last attempt decides which it was.
        if (connectOnce(address)) ADD_FAILURE() << address << " is in use by another program; the launcher needs it";
    }
}

}  // namespace

std::vector<std::string> withoutWineAdditions(const std::vector<std::string>& environment) {
    std::vector<std::string> kept;
    for (const std::string& entry : environment) {
        // The search starts at index 1 because Windows has entries whose name begins with an
        // equals sign: "=C:=C:\work" gives the name "=C:", not an empty one.
        std::string name = entry.substr(0, entry.find('=', 1));
        // Only this copy is put in capitals, for a comparison that ignores case; the entry is kept
        // as it was spelt.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        if (name.starts_with("WINE") || name == "SYSTEMDRIVE" || name == "SYSTEMROOT") continue;
        kept.push_back(entry);
    }
    return kept;
}

std::string programBaseName(std::string_view path) {
    // Both separators count on every platform: "C:\bin\mysqld.exe" becomes "mysqld.exe" here and
    // "mysqld" below. The folder goes first, so a dot in a folder name is never taken for the
    // extension.
    const size_t slash = path.find_last_of("\\/");
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    const size_t dot = path.rfind('.');
    if (dot != std::string_view::npos) path = path.substr(0, dot);
    return std::string(path);
}

void removePath(const std::string& path) {
    // A UTF-8 path as std::filesystem reads it on every platform.
    const std::filesystem::path target(std::u8string(path.begin(), path.end()));
    std::error_code error;
    // A path that does not exist is no error for remove_all, so removing something already gone
    // passes.
    std::filesystem::remove_all(target, error);
    if (error) ADD_FAILURE() << "could not remove " << path << ": " << error.message();
}

Install::Install(bool withRuntime) : withRuntime_(withRuntime) {
    adoptOrphans();
    dir_ = temp_ / "Pelluvia Server";
    launcher_ = joinPath({dir_, programFile("pelluvia-launcher")});
    test::copyFile(test::programPath("pelluvia-launcher"), launcher_);
    // One binary plays every program; records() tells the copies apart by the file name they were
    // started under.
    const std::string standIn = test::programPath("pelluvia-stand-in");
    if (withRuntime) {
        for (std::string_view name : runtimeProgramNames) {
            const std::string bin = name == "php" ? joinPath({dir_, "runtime", "php"})
                                                  : joinPath({dir_, "runtime", "mysql", "bin"});
            test::copyFile(standIn, joinPath({bin, programFile(name)}));
        }
        test::writeFile(joinPath({dir_, "app", "index.php"}), "<?php echo 'stand-in app';\n");
    }
    // Copied even without a runtime, since applyEnvironment puts this folder on PATH for every
    // install.
    test::copyFile(standIn, joinPath({browserDir(), programFile(browserProgramName)}));
    programData_ = temp_ / "Program Data";
    // Needs launcher_ and programData_ already set; the backup below needs the layout in turn.
    layout_ = deriveLayout(launcher_, programData_);
    // A backup of now, so that the launcher finds no backup due: only tests of the automatic
    // backups remove it.
    test::writeFile(joinPath({layout_.backupsDir, backupFileName(localTimeNow(), "")}), "");
}

void Install::addApache() const {
    test::copyFile(test::programPath("pelluvia-stand-in"), layout_.httpdPath);
}

// The body runs before temp_ is destroyed, so the processes are dealt with while the folder still
// exists. Windows does not delete a program file that is still running.
Install::~Install() {
    killProcessesIn(root());
    reapEndedChildren();
}

std::vector<standin::Record> Install::records(std::string_view name) const {
    std::vector<standin::Record> all = standin::parseRecords(readIfPresent(recordFile()));
    if (name.empty()) return all;
    std::vector<standin::Record> chosen;
    // Not const, so that matching records can be moved out of the list, which is dropped
    // afterwards.
    for (standin::Record& record : all) {
        if (programBaseName(record.program) == name) chosen.push_back(std::move(record));
    }
    return chosen;
}

std::vector<standin::Event> Install::events(std::string_view label) const {
    std::vector<standin::Event> all = standin::parseEvents(readIfPresent(eventsFile()));
    if (label.empty()) return all;
    std::vector<standin::Event> chosen;
    for (standin::Event& event : all) {
        if (event.label == label) chosen.push_back(std::move(event));
    }
    return chosen;
}

std::optional<standin::Record> Install::waitForRecord(std::string_view name, std::chrono::milliseconds timeout,
                                                      size_t earlier) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<standin::Record> found = records(name);
        // `earlier` is a count and also the index of the first new record: with 1 earlier record,
        // a size of 2 gives found[1].
        if (found.size() > earlier) return found[earlier];
        // Checked after reading, so a timeout of 0ms still looks once; tests use that to fetch a
        // record they know is there.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::string fatalBlock(const std::string& message, const std::string& logsDir) {
    return "\nERROR: " + message + "\n\n" + (logsDir.empty() ? "" : "Log files are in: " + logsDir + "\n");
}

// A failed ASSERT leaves only this function; the calling test goes on.
void notFirstRun(const LaunchLayout& layout) {
    ASSERT_EQ(createDirectories(joinPath({layout.dbDataDir, "mysql"})), std::nullopt);
    ASSERT_EQ(writeWholeFile(joinPath({layout.dbDataDir, "mysql_upgrade_info"}), std::string(standin::engineVersion)),
              std::nullopt);
}

std::string behaviourVariable(std::string_view name) {
    return standin::behaviourVariableFor(name);
}

void applyEnvironment(const Install& install, const LaunchOptions& options) {
    // The nested optional has three cases: outer empty takes the install's folder, an inner value
    // is used as given, and an inner empty one removes the variable.
    if (!options.programData) {
        test::setVariable("ProgramData", install.programData());
    } else if (*options.programData) {
        test::setVariable("ProgramData", **options.programData);
    } else {
        test::unsetVariable("ProgramData");
    }
    test::unsetVariable(standin::behaviourVariable);
    for (std::string_view name : runtimeProgramNames) {
        test::unsetVariable(behaviourVariable(name));
        test::unsetVariable(behaviourVariable(std::string(name) + "_version"));
    }
    test::unsetVariable(behaviourVariable(browserProgramName));
    // Covers three names: "httpd", "httpd_check" and "httpd_child".
    for (std::string_view variant : {"", "_check", "_child"}) {
        test::unsetVariable(behaviourVariable(std::string(apacheProgramName) + std::string(variant)));
    }
    test::unsetVariable(standin::apacheParentVariable);
    test::setVariable(standin::recordVariable, install.recordFile());
    test::setVariable(standin::eventsVariable, install.eventsFile());
    const std::optional<std::string>& path = originalPath();
    // Without an original PATH the separator is left out too, because POSIX reads an empty entry
    // as the current folder.
    test::setVariable("PATH", install.browserDir() + (path ? pathListSeparator + *path : std::string()));
    for (const auto& [name, steps] : options.behaviour) test::setVariable(behaviourVariable(name), steps);
    // Comes last, so a test can override anything set above, PATH included.
    for (const auto& [name, value] : options.environment) test::setVariable(name, value);
}

RunningLauncher::RunningLauncher(const Install& install, const LaunchOptions& options) : install_(install) {
    // Counts over the whole test process, so two launchers on one install write to separate
    // console files.
    static int runs = 0;
    outputPath_ = install.temp("console-" + std::to_string(++runs) + ".txt");
    Result<File> output = openForAppend(outputPath_);
    if (!output) {
        ADD_FAILURE() << output.error().text;
        return;
    }
    outputFile_ = std::move(*output);
    // Taken before the start, so that waitUntilRunning does not mistake a browser start of an
    // earlier launcher for this one's.
    earlierBrowserStarts_ = install.records(browserProgramName).size();
    if (install.withRuntime() && !options.portsMayBeInUse) expectPortsFree();
    applyEnvironment(install, options);
    ProcessSpec spec;
    spec.program = install.launcher();
#ifndef _WIN32
    if (options.asSystemdService) {
        spec.program = "/bin/sh";
        // The argument after the script becomes $0, and its quotes keep the blank in the path
        // together. exec keeps the process id, so $$ is the launcher's own id and pid() stays
        // right.
        spec.arguments = {"-c", "SYSTEMD_EXEC_PID=$$ exec \"$0\"", install.launcher()};
    }
#endif
    spec.outputFile = options.consoleOutput ? options.consoleOutput : &*outputFile_;
    Result<ChildProcess> started = startProcess(spec);
    if (!started) {
        ADD_FAILURE() << "the launcher did not start: " << started.error().text;
        return;
    }
    process_ = std::move(*started);
    // Set right after process_, which is why the destructor can use watch_ once it has found a
    // process.
    watch_ = std::make_unique<ProcessWatch>(process_->pid());
}

// Kills the launcher alone. Its servers go on running until the Install ends them, and the test of
// a start after a killed launcher depends on that.
RunningLauncher::~RunningLauncher() {
    if (!process_ || !watch_->running()) return;
    (void)killProcess(&*process_);
    (void)pelluvia::waitForExit(*process_, 10'000);
}

std::string RunningLauncher::output() const {
    return readIfPresent(outputPath_);
}

bool RunningLauncher::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        if (!watch_ || !watch_->running() || std::chrono::steady_clock::now() >= deadline) {
            // Reads once more, because the text may have been written between the first read and
            // the launcher's end.
            return output().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool RunningLauncher::waitUntilRunning(std::chrono::milliseconds timeout) const {
    if (!install_.waitForRecord(browserProgramName, timeout, earlierBrowserStarts_)) return false;
    std::this_thread::sleep_for(500ms);
    // The launcher may have ended during the half second, which comes on top of `timeout`.
    return watch_ && watch_->running();
}

bool RunningLauncher::consoleEvent(int signal) const {
    return process_ && sendConsoleEvent(process_->pid(), install_.launcher(), signal);
}

std::optional<uint32_t> RunningLauncher::waitForExit(std::chrono::milliseconds timeout) {
    if (!process_) return std::nullopt;
    const std::optional<uint32_t> status = pelluvia::waitForExit(*process_, static_cast<uint32_t>(timeout.count()));
    // The watch notes the end on a thread of its own; let it catch up, so endedAt() is set once
    // this has returned a status.
    if (status && watch_) (void)watch_->waitForEnd(5s);
    return status;
}

std::optional<uint64_t> RunningLauncher::endedAt() const {
    if (!watch_) return std::nullopt;
    return watch_->waitForEnd(0ms);
}

LaunchResult runLauncher(const Install& install, const LaunchOptions& options) {
    LaunchResult result;
    {
        // The inner block destroys the launcher before the sweep below, so one that overran is
        // killed first and cannot start further processes during it.
        RunningLauncher launcher(install, options);
        if (!launcher.started()) {
            result.startError = plainError("the launcher did not start");
            return result;
        }
        const std::optional<uint32_t> status = launcher.waitForExit(120s);
        // After a timeout exitCode keeps its 0, so only the recorded failure tells that run from a
        // good one.
        if (status) result.exitCode = *status;
        else ADD_FAILURE() << "the launcher was still running after two minutes";
        result.output = launcher.output();
    }
    killProcessesIn(install.root());
    reapEndedChildren();
    return result;
}

std::vector<std::string> logMessages(std::string_view logText) {
    std::vector<std::string> messages;
    for (const std::string& line : test::splitLines(logText)) {
        // "[2026-12-17 03:12:54] " starts a new entry; other lines continue the one before.
        const bool stamped = line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ';
        if (!stamped) {
            messages.push_back(line);
            continue;
        }
        // The 19 characters at indexes 1 to 19; the bracket is at 20, the blank at 21, and the
        // message begins at 22.
        const std::string stamp = line.substr(1, 19);
        const std::string layout = "dddd-dd-dd dd:dd:dd";
        for (size_t i = 0; i < layout.size(); ++i) {
            // A 'd' in the layout stands for any digit and other characters must match exactly.
            // Only the form is checked: a month of 99 passes.
            const bool ok = layout[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == layout[i];
            if (!ok) {
                ADD_FAILURE() << "bad time in log line: " << line;
                break;
            }
        }
        // Added even after a bad time, so the number of messages still equals the number of lines.
        messages.push_back(line.substr(22));
    }
    return messages;
}

}  // namespace pelluvia::e2e

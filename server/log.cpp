#include "server/log.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/files.h"
#include "desktop/message_box.h"
#include "server/console.h"

namespace pelluvia {

namespace {

// The open launcher log, set once before any second thread exists and never closed: the
// process's exit closes it.
std::optional<File> logFile;
std::mutex logLock;

// What takes the place of the console and the dialog on a failed start; empty for those.
std::function<void(const std::string& message)> fatalReport;

std::string twoDigits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

constexpr std::string_view windowsPermissionAdvice =
    "Could not %s.\n\n%v\n\nThis is almost always a Windows permissions problem, not antivirus: normal user "
    "accounts don't have write access to %s by default. Fix it by opening Command Prompt AS ADMINISTRATOR "
    "(right-click it \u2192 \"Run as administrator\") and running:\n\n    icacls \"%s\" /grant "
    "*S-1-5-11:(OI)(CI)M /T\n\nthen start Pelluvia Server again. Installer builds from now on set this up "
    "automatically, so reinstalling also fixes it for good.";

// The same advice for a POSIX system: the step, the error, why it happens, the one command line
// that fixes it, and to start again. The folder is created first, so the command also works when
// it does not exist yet (a first start without rights on the parent folder).
constexpr std::string_view posixPermissionAdvice =
    "Could not %s.\n\n%v\n\nThis is almost always a permissions problem: the account running Pelluvia "
    "Server doesn't have write access to %s. Fix it by opening a terminal and running:\n\n    sudo mkdir -p "
    "\"%s\" && sudo chown -R %s \"%s\"\n\nthen start Pelluvia Server again.";

constexpr std::string_view shortFailure = "Could not %s.\n\n%v";

}  // namespace

void openLog(const std::string& path) {
    Result<File> file = openForAppend(path);
    if (file) logFile = std::move(*file);
}

std::string logEntry(const std::tm& when, std::string_view message) {
    std::string entry = "[";
    entry += std::to_string(when.tm_year + 1900);
    entry += "-" + twoDigits(when.tm_mon + 1) + "-" + twoDigits(when.tm_mday);
    entry += " " + twoDigits(when.tm_hour) + ":" + twoDigits(when.tm_min) + ":" + twoDigits(when.tm_sec);
    entry += "] ";
    entry += message;
    entry += '\n';
    return entry;
}

std::tm localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

void logMessage(std::string_view message) {
    const std::string entry = logEntry(localNow(), message);
    std::lock_guard<std::mutex> lock(logLock);
    if (logFile) (void)logFile->writeAll(entry);  // a lost entry is not reported
}

void setFatalReport(std::function<void(const std::string& message)> report) {
    fatalReport = std::move(report);
}

namespace {

// Set while a FatalThrowsOnThisThread lives on this thread.
thread_local bool fatalThrows = false;

// The console's error block.
void printErrorBlock(std::string_view logsDir, const std::string& message) {
    printLine();
    printLine("ERROR: " + message);
    printLine();
    if (!logsDir.empty()) printLine("Log files are in: " + std::string(logsDir));
}

}  // namespace

FatalThrowsOnThisThread::FatalThrowsOnThisThread() {
    fatalThrows = true;
}

FatalThrowsOnThisThread::~FatalThrowsOnThisThread() {
    fatalThrows = false;
}

void fatalWhileRunning(std::string_view logsDir, const std::string& message, int status) {
    logf("FATAL: %s", message);
    if (fatalReport) {
        fatalReport(message);
    } else {
        printErrorBlock(logsDir, message);
    }
    std::_Exit(status);
}

void fatalMessage(std::string_view logsDir, const std::string& message) {
    if (fatalThrows) {
        logf("Could not start: %s", message);
        throw StartFailure{message};
    }
    logf("FATAL: %s", message);
    if (fatalReport) {
        fatalReport(message);
        std::_Exit(1);
    }
    printErrorBlock(logsDir, message);
    messageBox("Pelluvia Server \u2014 could not start", message);
    std::_Exit(1);
}

void must(std::string_view step, const MaybeError& error) {
    if (!error) return;
    fatal("", shortFailure, step, *error);
}

std::string writableFailureMessage(std::string_view step, std::string_view dataRoot, const Error& error,
                                   PathStyle style, std::string_view userName) {
    if (!isAccessDenied(error)) return format(shortFailure, step, error);
    if (style == PathStyle::windows) return format(windowsPermissionAdvice, step, error, dataRoot, dataRoot);
    return format(posixPermissionAdvice, step, error, dataRoot, dataRoot, userName, dataRoot);
}

void mustWritable(std::string_view step, std::string_view dataRoot, const MaybeError& error) {
    if (!error) return;
    fatalMessage("", writableFailureMessage(step, dataRoot, *error, nativePathStyle, currentUserName()));
}

}  // namespace pelluvia

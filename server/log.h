// The launcher log (one line per entry, each written whole with one write) and the fatal path.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/paths.h"
#include "common/text.h"

namespace pelluvia {

// Opens the launcher log for appending. On failure the run goes on without a log, silently.
void openLog(const std::string& path);

// The computer's local time now.
std::tm localNow();

// The entry for `message` made at local time `when`: "[YYYY-MM-DD HH:MM:SS] message\n".
std::string logEntry(const std::tm& when, std::string_view message);

// Writes one entry to the launcher log (dropped when there is no log).
void logMessage(std::string_view message);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
    logMessage(format(fmt, args...));
}

// Ends a failed start: logs "FATAL: <message>", prints the error block on the console (naming
// `logsDir` when it is not empty), shows the error dialog and exits with status 1. A program
// with nobody to see a console or a dialog reports the message its own way instead (see
// setFatalReport).
[[noreturn]] void fatalMessage(std::string_view logsDir, const std::string& message);

// A failure of a server's start on a thread that starts it again while the launcher runs: there
// fatalMessage (and fatal, must, mustWritable) throws this instead of ending the launcher, so that
// the same steps as at the start can be tried again later.
struct StartFailure {
    std::string message;
};

// While an instance lives, fatalMessage on the thread that made it logs the message and throws
// StartFailure with it.
class FatalThrowsOnThisThread {
public:
    FatalThrowsOnThisThread();
    ~FatalThrowsOnThisThread();
    FatalThrowsOnThisThread(const FatalThrowsOnThisThread&) = delete;
    FatalThrowsOnThisThread& operator=(const FatalThrowsOnThisThread&) = delete;
};

// Ends the launcher after a failure while it runs (the servers were up): logs "FATAL:
// <message>", prints the error block on the console naming `logsDir` (or reports the message
// through the fatal report, as a Windows service does), and exits with `status`. No dialog: the
// failure comes from a thread other than the window's.
[[noreturn]] void fatalWhileRunning(std::string_view logsDir, const std::string& message, int status);

// Makes `report` take the place of the console's error block and the dialog on a failed start:
// for a Windows service, which has neither. Set once, before any second thread exists.
void setFatalReport(std::function<void(const std::string& message)> report);

template <class... Args>
[[noreturn]] void fatal(std::string_view logsDir, std::string_view fmt, const Args&... args) {
    fatalMessage(logsDir, format(fmt, args...));
}

// Returns when there is no error; otherwise ends the start with "Could not <step>.\n\n<error>".
void must(std::string_view step, const MaybeError& error);

// Like `must` for writes into the data folder; access denied adds the advice on how to grant
// the rights on `dataRoot`.
void mustWritable(std::string_view step, std::string_view dataRoot, const MaybeError& error);

// The message mustWritable shows for `error`: the short message, or with access denied the
// advice for the platform (`userName` is the account the POSIX advice hands the folder to).
std::string writableFailureMessage(std::string_view step, std::string_view dataRoot, const Error& error,
                                   PathStyle style, std::string_view userName);

// The name of the account the launcher runs as ("" where the advice does not need it).
std::string currentUserName();

}  // namespace pelluvia

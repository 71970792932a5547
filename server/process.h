// The runner for every child program the launcher starts. Children start hidden, get NUL (or a
// file the caller names) as standard input, inherit only their three standard handles and
// outlive the launcher unless they are killed. The runner reports nothing itself; its callers
// decide.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/paths.h"

namespace pelluvia {

struct ProcessSpec {
    std::string program;                     // a full path, or a bare name searched through PATH
    std::vector<std::string> arguments;
    std::optional<std::string> workingFolder;            // none: the launcher's current folder
    std::optional<std::vector<std::string>> environmentAdditions;  // "NAME=value" entries
    const File* outputFile = nullptr;        // receives standard output and standard error; stays the caller's
    const File* inputFile = nullptr;         // standard input instead of the null device; stays the caller's
};

// A started child. It owns the process handle, which stays open until the launcher ends or the
// value is dropped, so killing it from two threads at once is safe.
// On POSIX the handle is a pidfd (pidfd_open), which names this one process even after its pid
// has been reused; the child is reaped only when the value is dropped (or by runProcess and
// captureProcess), so its exit status can be read any number of times until then. Dropping the
// value of a child that is still running leaves it to run on; once it ends it stays a zombie
// until the launcher ends.
class ChildProcess {
public:
    ChildProcess(uint32_t pid, NativeHandle process);
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    uint32_t pid() const { return pid_; }
    NativeHandle handle() const { return process_; }

private:
    uint32_t pid_ = 0;
    NativeHandle process_;
};

// Starts the child and returns as soon as the system has created it.
// A refused start is "fork/exec <full path>: <system text>".
Result<ChildProcess> startProcess(const ProcessSpec& spec);

// Starts the child and waits for it without a time limit. Exit code 0 gives no error, any
// other code "exit status N". On POSIX a child ended by a signal gives "signal: <name>", for
// example "signal: killed", with the exit code 128 + the signal's number.
MaybeError runProcess(const ProcessSpec& spec);

// Like runProcess, with a time limit: a child still running after `limitMs` is killed, and that
// gives the error "did not end within N ms".
MaybeError runProcessWithin(const ProcessSpec& spec, uint32_t limitMs);

struct CapturedOutput {
    std::string output;   // everything written to standard output and standard error, in order
    MaybeError error;
};

// Like runProcess, with both output streams on one pipe whose bytes come back in full, also
// when the exit code is not 0. `spec.outputFile` must be unset.
CapturedOutput captureProcess(const ProcessSpec& spec);

// Like captureProcess, with a time limit as for runProcessWithin: a child still running after
// `limitMs` is killed, and the output it wrote until then comes back with that error. A
// descendant that inherited the pipe and keeps running still holds the call open.
CapturedOutput captureProcessWithin(const ProcessSpec& spec, uint32_t limitMs);

// Terminates the child with exit code 1 (POSIX: SIGKILL) and returns without waiting. Does
// nothing for no child; safe twice and from two threads at once.
MaybeError killProcess(const ChildProcess* child);

// Like killProcess, and also every process the child started: on POSIX every other process of
// the child's process group (the child starts a session of its own, so its group holds what it
// forked and kept there, such as the web server's worker processes; the child is never reaped
// while its value lives, so its pid, which names the group, cannot have gone to another
// process); on Windows the child's descendants (Apache's child process).
MaybeError killProcessGroup(const ChildProcess* child);

#ifdef _WIN32
// The processes that `parent` started, and those they started in turn, from the system's process
// snapshot. While the parent's handle is open its process id cannot go to another process, so a
// process that names it as its parent is its own.
std::vector<uint32_t> descendantProcessIds(const ChildProcess& parent);
#endif

// Waits until the child has ended and gives its exit code (used where a caller must know that a
// server is really gone). Gives nothing when the wait failed or the time ran out. On POSIX a
// child ended by a signal gives 128 + the signal's number; the child is not reaped.
std::optional<uint32_t> waitForExit(const ChildProcess& child, std::optional<uint32_t> timeoutMs = std::nullopt);

// True when the child has ended (without reaping it); false while it runs.
bool hasEnded(const ChildProcess& child);

// How an ended child ended, in the words runProcess gives its errors ("exit status 3", on POSIX
// also "signal: killed"), "exit status 0" for a normal end; waits for the end, and does not reap
// the child.
std::string howItEnded(const ChildProcess& child);

// ---------------------------------------------------------------------------------------------
// Pieces both runners share.

// Waits up to `limitMs` for a started child: its exit status as for runProcess, or, when the
// time runs out, the child killed and the error "did not end within N ms".
MaybeError waitWithin(const ChildProcess& child, uint32_t limitMs);

// True for a program given without any folder: no drive colon, backslash or slash by Windows
// rules, no slash by POSIX rules. Only such a name is searched for.
bool isBareProgramName(std::string_view program, PathStyle style = nativePathStyle);

// The file to start: a bare name through findProgram, anything else as it is.
Result<std::string> programToStart(std::string_view program);

// A refused start: "fork/exec <path>: <system text>" (a path error over the system code).
Error startFailure(std::string_view programPath, uint32_t systemCode);

// Everything `readSome` gives until it reports the end (0) or a failure (below 0). It reads into
// pieces of 1 MiB that are joined once at the end: each byte is copied once, and no memory is
// touched twice while the child writes, which a buffer that doubles as it fills would do.
std::string collectOutput(const std::function<int64_t(char* buffer, size_t size)>& readSome);

}  // namespace pelluvia

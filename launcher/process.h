// The runner for every child program the launcher starts. Children start hidden, get NUL as
// standard input, inherit only their three standard handles and outlive the launcher unless
// they are killed. The runner reports nothing itself; its callers decide.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/files.h"

namespace pelluvia {

struct ProcessSpec {
    std::string program;                     // a full path, or a bare name searched through PATH
    std::vector<std::string> arguments;
    std::optional<std::string> workingFolder;            // none: the launcher's current folder
    std::optional<std::vector<std::string>> environmentAdditions;  // "NAME=value" entries
    const File* outputFile = nullptr;        // receives standard output and standard error; stays the caller's
};

// A started child. It owns the process handle, which stays open until the launcher ends or the
// value is dropped, so killing it from two threads at once is safe.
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
// other code "exit status N".
MaybeError runProcess(const ProcessSpec& spec);

struct CapturedOutput {
    std::string output;   // everything written to standard output and standard error, in order
    MaybeError error;
};

// Like runProcess, with both output streams on one pipe whose bytes come back in full, also
// when the exit code is not 0. `spec.outputFile` must be unset.
CapturedOutput captureProcess(const ProcessSpec& spec);

// Terminates the child with exit code 1 and returns without waiting. Does nothing for no child;
// safe twice and from two threads at once.
MaybeError killProcess(const ChildProcess* child);

// Waits until the child has ended and gives its exit code (used where a caller must know that a
// server is really gone). Gives nothing when the wait failed or the time ran out.
std::optional<uint32_t> waitForExit(const ChildProcess& child, std::optional<uint32_t> timeoutMs = std::nullopt);

}  // namespace pelluvia

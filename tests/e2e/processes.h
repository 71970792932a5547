// Watching, signalling and cleaning up the processes an end-to-end test starts, from outside:
// the servers are the launcher's children, not the test's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "common/files.h"

namespace pelluvia::e2e {

// Watches one process by its id, from the moment it is made: a thread of its own looks every few
// milliseconds and notes when the process was first seen ended, on the stand-ins' steady clock
// (standin::steadyMilliseconds), so the time can be set beside their event stamps.
class ProcessWatch {
public:
    explicit ProcessWatch(uint32_t pid);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    bool running() const { return !endedAt_.load(); }
    // Waits up to `timeout` for the end; gives the time it was seen, or none when still running.
    std::optional<uint64_t> waitForEnd(std::chrono::milliseconds timeout) const;

private:
    void watch();

    std::optional<NativeHandle> process_;  // none when the process was already gone
    std::atomic<uint64_t> endedAt_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Kills every process whose program file lies inside `folder` (a test's temporary folder: the
// launcher copy and the stand-ins) and waits until they have ended. Gives how many it killed.
int killProcessesIn(const std::string& folder);

// POSIX: makes this test program the parent of the servers a launcher leaves behind when it
// ends (a child subreaper), so that reapEndedChildren can collect them instead of leaving them
// as zombies under an init that never does. Nothing to do on Windows.
void adoptOrphans();
// Collects every child of this program that has ended. Call it only when no ChildProcess of
// this program is alive.
void reapEndedChildren();

// Delivers a console event to a running launcher whose executable is `launcherPath`.
// POSIX: `signal` to its process id. Windows (under Wine): a Unix SIGINT to the launcher's own
// Wine process, which Wine turns into Ctrl+C for the console control handler; `signal` must be
// SIGINT. Gives false when the event could not even be sent.
bool sendConsoleEvent(uint32_t pid, const std::string& launcherPath, int signal);

// True for the exit status of a program that a console event (SIGINT / Ctrl+C) ended without a
// handler of its own: 128 + SIGINT as the runner reports the signal on POSIX; on Windows
// STATUS_CONTROL_C_EXIT, or 0 under Wine, whose default handler exits with 0.
bool isDefaultConsoleEventExit(uint32_t status);

// ---------------------------------------------------------------------------------------------
// The platform's half.

// A handle on the process that turns signalled when it ends; none when it is already gone.
std::optional<NativeHandle> openProcessToWatch(uint32_t pid);
// True when the process has ended, waiting up to `milliseconds` for it.
bool processEnded(NativeHandle process, uint32_t milliseconds);
void closeWatchedProcess(NativeHandle process);

}  // namespace pelluvia::e2e

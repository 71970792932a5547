/*
 * One polling thread per watched process publishes the end time through an atomic, which waiters
 * read.
 */
#include "tests/e2e/processes.h"

#include "tests/stand-ins/stand_in.h"

namespace pelluvia::e2e {

ProcessWatch::ProcessWatch(uint32_t pid) : process_(openProcessToWatch(pid)) {
    if (!process_) {
        // A process that cannot be opened counts as ended now, and no thread starts.
        endedAt_ = standin::steadyMilliseconds();
        return;
    }
    thread_ = std::thread([this] { watch(); });
}

ProcessWatch::~ProcessWatch() {
    stop_ = true;
    // Joined before the handle is closed, because watch() may still be polling it.
    if (thread_.joinable()) thread_.join();
    if (process_) closeWatchedProcess(*process_);
}

void ProcessWatch::watch() {
    while (!stop_) {
        if (processEnded(*process_, 2)) {
            endedAt_ = standin::steadyMilliseconds();
            return;
        }
    }
}

std::optional<uint64_t> ProcessWatch::waitForEnd(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Read before the deadline check, so a zero timeout still reports an end already seen.
        if (const uint64_t at = endedAt_.load()) return at;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace pelluvia::e2e

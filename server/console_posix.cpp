#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "server/console.h"

namespace pelluvia {

namespace {
std::mutex consoleLock;
}  // namespace

void ignoreLostConsole() {
    signal(SIGPIPE, SIG_IGN);
}

void consoleWrite(std::string_view text) {
    if (consoleReplacement()) {
        consoleReplacement()(text);
        return;
    }
    // A terminal takes UTF-8 as it is. Failed writes are ignored.
    std::lock_guard<std::mutex> lock(consoleLock);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace pelluvia

// Standard error and the local time on POSIX.
#include "desktop/host_line.h"

#include <unistd.h>

#include <cerrno>

namespace pelluvia {

void writeToStandardError(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            // A signal broke in before any byte went out, so the same text is tried again.
            continue;
        }
        if (written <= 0) {
            return;
        }
        // A write may take only part of the text; the loop goes on with the rest.
        text.remove_prefix(static_cast<size_t>(written));
    }
}

std::string hostTimePrefix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return hostTimePrefix(local);
}

}  // namespace pelluvia

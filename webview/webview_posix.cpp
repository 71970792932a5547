// The web-view window host on POSIX: there is no web-view runtime here yet, so the runtime counts
// as not installed and no window can be made.
#include "webview/webview.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "webview/webview_host.h"

namespace pelluvia {

Result<std::string> webviewRuntimeVersion() {
    return std::string();
}

std::unique_ptr<WebWindow> createWebWindow(const WebWindowSpec&) {
    writeHostLine("No web-view window on this platform");
    return nullptr;
}

void writeToStandardError(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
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

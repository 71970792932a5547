// Showing the application: in the launcher's own web-view window, or in the default browser.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "webview/webview.h"
#include "launcher/process.h"

namespace pelluvia {

// The launcher's window, started ahead of the servers by startAppWindow.
struct AppWindowStart {
    Result<std::string> runtimeVersion = std::string();  // what the runtime's version query gave
    std::unique_ptr<PreparedWebWindow> window;            // none when no runtime was detected
};

// Asks for the web-view runtime and, when there is one, prepares the launcher's window without
// showing it, so that the web engine gets ready while the servers start. The threads the window's
// libraries start never take a stop signal. Logs nothing: openAppWindow reports what went wrong.
AppWindowStart startAppWindow(const std::string& dataRoot);

// The window, shown and navigated to `url`, or nothing (the reason is in the launcher log).
std::unique_ptr<WebWindow> openAppWindow(AppWindowStart start, const std::string& url);

// Asks the system to open `url` in the default browser; the outcome is dropped.
void openBrowser(const std::string& url);

// The command that opens `url` in the default browser: `cmd /c start "" <url>` on Windows,
// `xdg-open <url>` elsewhere.
ProcessSpec browserCommand(const std::string& url);

}  // namespace pelluvia

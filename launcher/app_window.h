// Showing the application: in the launcher's own web-view window, or in the default browser.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "webview/webview.h"
#include "server/process.h"

namespace pelluvia {

// The launcher's window, made ahead of time by startAppWindow: the web-view runtime's version
// query and the hidden window, both done once, in the first pause of the servers' waits or else
// by openAppWindow.
struct EarlyAppWindow {
    WebWindowSpec spec;
    bool made = false;
    Result<std::string> runtimeVersion = std::string();  // what the runtime's version query gave
    std::unique_ptr<PreparedWebWindow> window;            // none when no runtime was detected
};

// What startAppWindow hands to openAppWindow; the pauses' work shares the window until then.
struct AppWindowStart {
    std::shared_ptr<EarlyAppWindow> early;
};

// From now until openAppWindow, the pauses of the launcher's waits for its servers (waitForPort)
// make the launcher's window, without showing it, and let its web engine get ready, so that the
// engine starts while the servers do. The threads the window's libraries start never take a stop
// signal. Logs nothing: openAppWindow reports what went wrong.
AppWindowStart startAppWindow(const std::string& dataRoot);

// The window, shown and navigated to `url`, or nothing (the reason is in the launcher log).
std::unique_ptr<WebWindow> openAppWindow(AppWindowStart start, const std::string& url);

// Asks the system to open `url` in the default browser; the outcome is dropped.
void openBrowser(const std::string& url);

// The command that opens `url` in the default browser: `cmd /c start "" <url>` on Windows,
// `xdg-open <url>` elsewhere.
ProcessSpec browserCommand(const std::string& url);

}  // namespace pelluvia

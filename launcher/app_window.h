// Showing the application: in the launcher's own web-view window, or in the default browser.
#pragma once

#include <memory>
#include <string>

#include "webview/webview.h"
#include "launcher/process.h"

namespace pelluvia {

// The window, already navigated to `url`, or nothing (the reason is in the launcher log).
std::unique_ptr<WebWindow> openAppWindow(const std::string& dataRoot, const std::string& url);

// Asks the system to open `url` in the default browser; the outcome is dropped.
void openBrowser(const std::string& url);

// The command that opens `url` in the default browser: `cmd /c start "" <url>` on Windows,
// `xdg-open <url>` elsewhere.
ProcessSpec browserCommand(const std::string& url);

}  // namespace pelluvia

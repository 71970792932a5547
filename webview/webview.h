// The web-view window host: a top-level window holding one browser, shared by both programs.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace pelluvia {

// The settings a web-view window is created with.
struct WebWindowSpec {
    std::string windowTitle;
    unsigned outerWidth = 0;   // outer size, frame and title bar included, at 96 DPI
    unsigned outerHeight = 0;
    unsigned iconResourceId = 1;
    bool centerOnScreen = true;
    std::string userDataDir;   // handed to the runtime unchanged; not created here
    bool developerMode = false;
    bool focusOnActivate = false;
};

// The version of the installed web-view runtime. An empty text without error means "not
// installed"; any other failure is an error (on Windows:
// "GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x%X").
Result<std::string> webviewRuntimeVersion();

class WebWindow {
public:
    virtual ~WebWindow() = default;
    // Starts loading `url` and returns; the page loads once the message loop runs.
    virtual void navigate(const std::string& url) = 0;
    // Runs the thread's message loop until the window has been closed and destroyed.
    virtual void run() = 0;
    // Asks the window to close; no visible effect once run() has returned.
    virtual void destroy() = 0;
};

// Creates the window on the calling thread, which must be the one that later calls run().
// Gives nothing when creation failed, after writing one line about it to standard error. A window
// the user closed while it was being made is no failure: it comes back already closed, and its
// run() returns at once.
std::unique_ptr<WebWindow> createWebWindow(const WebWindowSpec& spec);

// The line prefix of the host's diagnostics on standard error: "YYYY/MM/DD HH:MM:SS ".
std::string hostTimePrefix();

}  // namespace pelluvia

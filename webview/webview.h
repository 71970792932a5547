// The web-view window host: a top-level window holding one browser, shared by both programs.
#pragma once

#include <chrono>
#include <functional>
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

// A window made ahead of time and not shown yet (prepareWebWindow). Dropping it removes it
// without a trace on the screen.
class PreparedWebWindow {
public:
    virtual ~PreparedWebWindow() = default;
    // For the time a thread would otherwise only wait before it shows the window: lets the
    // browser engine get ready until `deadline` and returns then, with the window still hidden.
    // Where the engine starts its page process only for a first page, a blank page is loaded
    // now, and showWebWindow lets it finish before the first navigation. Failures are kept
    // for showWebWindow, as those of the preparation. By default it only waits.
    virtual void getReadyUntil(std::chrono::steady_clock::time_point deadline);
};

// Starts making the window on the calling thread, which must be the one that later shows and
// runs it, and returns without showing it: the libraries load and the browser engine starts its
// helper processes, which get ready while the thread does other work. Never fails here: what
// went wrong is kept for showWebWindow to report.
std::unique_ptr<PreparedWebWindow> prepareWebWindow(const WebWindowSpec& spec);

// Places the prepared window on the primary monitor, shows it and finishes its browser. Gives
// nothing when that, or the preparation, failed, after writing one line about it to standard
// error. A window the user closed while it was being made is no failure: it comes back already
// closed, and its run() returns at once.
std::unique_ptr<WebWindow> showWebWindow(std::unique_ptr<PreparedWebWindow> prepared);

// prepareWebWindow and showWebWindow in one go.
std::unique_ptr<WebWindow> createWebWindow(const WebWindowSpec& spec);

// Linux: makes the loss of the connection to the display (the X server went, with the session
// that ran it) run `handler` instead of the toolkit's own immediate end of the process, from the
// moment a window is made (or now, when one exists). The connection cannot come back, so
// `handler` must end the process. Windows: nothing; the end of a session comes as messages.
void setDisplayLostHandler(std::function<void()> handler);

}  // namespace pelluvia

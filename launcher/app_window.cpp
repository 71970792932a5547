#include "launcher/app_window.h"

#include "common/paths.h"
#include "common/text.h"
#include "server/console.h"
#include "server/log.h"
#include "server/port_probe.h"
#include "server/shutdown.h"

namespace pelluvia {

namespace {

// Asks for the runtime and, when there is one, prepares the window: once.
void make(EarlyAppWindow& early) {
    if (early.made) return;
    early.made = true;
    early.runtimeVersion = webviewRuntimeVersion();
    if (!early.runtimeVersion || early.runtimeVersion->empty()) return;
    early.window = prepareWebWindow(early.spec);
}

}  // namespace

AppWindowStart startAppWindow(const std::string& dataRoot) {
    auto early = std::make_shared<EarlyAppWindow>();
    early->spec.windowTitle = "Pelluvia Server";
    early->spec.outerWidth = 1280;
    early->spec.outerHeight = 800;
    early->spec.iconResourceId = 1;
    early->spec.centerOnScreen = true;
    early->spec.userDataDir = joinPath({dataRoot, "WebView2"});
    early->spec.developerMode = false;
    early->spec.focusOnActivate = false;
    setPauseWork([early](std::chrono::steady_clock::time_point pauseEnd) {
        withStopSignalsHeldFromNewThreads([&early, pauseEnd] {
            make(*early);
            if (early->window) early->window->getReadyUntil(pauseEnd);
        });
    });
    return AppWindowStart{early};
}

std::unique_ptr<WebWindow> openAppWindow(AppWindowStart start, const std::string& url) {
    setPauseWork(nullptr);
    EarlyAppWindow& early = *start.early;
    make(early);
    const Result<std::string>& version = early.runtimeVersion;
    if (!version || version->empty()) {
        const MaybeError error = version ? MaybeError() : MaybeError(version.error());
        logf("WebView2 runtime not detected (err=%v, version=%q) \u2014 will fall back to the system browser", error,
             version ? *version : std::string());
        return nullptr;
    }
    std::unique_ptr<WebWindow> window = showWebWindow(std::move(early.window));
    if (!window) {
        logf("WebView2 window failed to open despite the runtime being detected \u2014 will fall back to the system "
             "browser");
        return nullptr;
    }
    window->navigate(url);
    return window;
}

void openBrowser(const std::string& url) {
    // The launcher runs on with its console whether the browser comes up or not. A browser helper
    // that cannot even be started is said on the console, with the address to open by hand, and
    // logged; what the helper does once it runs is not looked at.
    const Result<ChildProcess> browser = startProcess(browserCommand(url));
    if (browser) return;
    logf("warning: could not start the default browser: %v", browser.error());
    printLine(format("Could not start your default browser (%v). Open %s in a web browser yourself.", browser.error(),
                     url));
}

}  // namespace pelluvia

#include "launcher/app_window.h"

#include "common/paths.h"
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
    // Whether the browser came up is not looked at: the launcher runs on with its console either way.
    (void)startProcess(browserCommand(url));
}

}  // namespace pelluvia

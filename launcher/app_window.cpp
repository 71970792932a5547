#include "launcher/app_window.h"

#include "common/paths.h"
#include "launcher/log.h"
#include "launcher/shutdown.h"

namespace pelluvia {

AppWindowStart startAppWindow(const std::string& dataRoot) {
    AppWindowStart start;
    withStopSignalsHeldFromNewThreads([&start, &dataRoot] {
        start.runtimeVersion = webviewRuntimeVersion();
        if (!start.runtimeVersion || start.runtimeVersion->empty()) return;

        WebWindowSpec spec;
        spec.windowTitle = "Pelluvia Server";
        spec.outerWidth = 1280;
        spec.outerHeight = 800;
        spec.iconResourceId = 1;
        spec.centerOnScreen = true;
        spec.userDataDir = joinPath({dataRoot, "WebView2"});
        spec.developerMode = false;
        spec.focusOnActivate = false;
        start.window = prepareWebWindow(spec);
    });
    return start;
}

std::unique_ptr<WebWindow> openAppWindow(AppWindowStart start, const std::string& url) {
    const Result<std::string>& version = start.runtimeVersion;
    if (!version || version->empty()) {
        const MaybeError error = version ? MaybeError() : MaybeError(version.error());
        logf("WebView2 runtime not detected (err=%v, version=%q) \u2014 will fall back to the system browser", error,
             version ? *version : std::string());
        return nullptr;
    }
    std::unique_ptr<WebWindow> window = showWebWindow(std::move(start.window));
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

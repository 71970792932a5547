#include "launcher/app_window.h"

#include "common/paths.h"
#include "launcher/log.h"

namespace pelluvia {

std::unique_ptr<WebWindow> openAppWindow(const std::string& dataRoot, const std::string& url) {
    Result<std::string> version = webviewRuntimeVersion();
    if (!version || version->empty()) {
        const MaybeError error = version ? MaybeError() : MaybeError(version.error());
        logf("WebView2 runtime not detected (err=%v, version=%q) \u2014 will fall back to the system browser", error,
             version ? *version : std::string());
        return nullptr;
    }

    WebWindowSpec spec;
    spec.windowTitle = "Pelluvia Server";
    spec.outerWidth = 1280;
    spec.outerHeight = 800;
    spec.iconResourceId = 1;
    spec.centerOnScreen = true;
    spec.userDataDir = joinPath({dataRoot, "WebView2"});
    spec.developerMode = false;
    spec.focusOnActivate = false;
    std::unique_ptr<WebWindow> window = createWebWindow(spec);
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

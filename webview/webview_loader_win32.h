// Finding the WebView2 loader: WebView2Loader.dll beside the program or in the system's folder,
// otherwise a loader of our own over the installed runtime, so no loader file has to travel with
// the programs.
#pragma once

#include "common/error.h"
#include "webview/webview2_com.h"

namespace pelluvia::webview2 {

// The two loader entry points the web-view host calls, with WebView2Loader.dll's contract.
struct Loader {
    GetAvailableCoreWebView2BrowserVersionStringFn getAvailableBrowserVersionString = nullptr;
    CreateCoreWebView2EnvironmentWithOptionsFn createEnvironmentWithOptions = nullptr;
};

// WebView2Loader.dll's entry points when the library is beside the program or in the system's
// folder (never the current folder or PATH);
// otherwise our own, which find the installed Evergreen runtime through its registration and
// create the environment through the runtime's own library. An error only when the library that
// was found lacks an entry point. Looked up once per process; the library stays loaded.
const Result<Loader>& findLoader();

}  // namespace pelluvia::webview2

// pelluvia-webview-probe on Linux: does with the web-view host what our programs do (ask for the
// runtime's version, make a window, navigate it, run it) and prints what it observes as
// "name=value" lines on standard output, for the host's tests to read.
//
//   probe version
//   probe window [--title T] [--size WxH] [--no-center] [--developer] [--user-data-dir D]
//                [--url U] [--destroy-before-run] [--ready-for MS]
//   probe dialog TITLE BODY
//
// --ready-for makes the window as the launcher does while its servers start: prepared, then
// given MS milliseconds to get ready while still hidden ("ready=start" before that time and
// "ready=end" after it), then shown.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/message_box.h"
#include "webview/webview.h"

using namespace pelluvia;

namespace {

void print(const std::string& name, const std::string& value) {
    std::printf("%s=%s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

int window(const std::vector<std::string>& arguments) {
    WebWindowSpec spec{"Probe Window", 1280, 800, 1, true, "", false, false};
    std::string url = "about:blank";
    bool destroyBeforeRun = false;
    std::chrono::milliseconds readyFor{-1};
    for (size_t i = 2; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        auto value = [&]() -> std::string { return i + 1 < arguments.size() ? arguments[++i] : ""; };
        if (option == "--title") spec.windowTitle = value();
        else if (option == "--size") {
            const std::string size = value();
            spec.outerWidth = static_cast<unsigned>(std::stoul(size));
            spec.outerHeight = static_cast<unsigned>(std::stoul(size.substr(size.find('x') + 1)));
        } else if (option == "--no-center") spec.centerOnScreen = false;
        else if (option == "--developer") spec.developerMode = true;
        else if (option == "--user-data-dir") spec.userDataDir = value();
        else if (option == "--url") url = value();
        else if (option == "--destroy-before-run") destroyBeforeRun = true;
        else if (option == "--ready-for") readyFor = std::chrono::milliseconds(std::stol(value()));
        else {
            std::fprintf(stderr, "probe: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    std::unique_ptr<WebWindow> window;
    if (readyFor.count() < 0) {
        window = createWebWindow(spec);
    } else {
        std::unique_ptr<PreparedWebWindow> prepared = prepareWebWindow(spec);
        print("ready", "start");
        prepared->getReadyUntil(std::chrono::steady_clock::now() + readyFor);
        print("ready", "end");
        window = showWebWindow(std::move(prepared));
    }
    print("created", window ? "yes" : "no");
    if (!window) return 1;
    window->navigate(url);
    if (destroyBeforeRun) {
        window->destroy();  // run() must then return at once
    }
    window->run();
    print("run", "returned");
    window->destroy();  // once the loop has returned this does nothing
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const std::string command = arguments.size() > 1 ? arguments[1] : "";
    if (command == "version") {
        const Result<std::string> version = webviewRuntimeVersion();
        print("version", version ? *version : "error: " + version.error().text);
        return 0;
    }
    if (command == "window") return window(arguments);
    if (command == "dialog" && arguments.size() == 4) {
        messageBox(arguments[2], arguments[3]);
        print("dialog", "dismissed");
        return 0;
    }
    std::fprintf(stderr, "usage: probe version | window [options] | dialog TITLE BODY\n");
    return 2;
}

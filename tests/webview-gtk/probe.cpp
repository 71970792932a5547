// pelluvia-webview-probe on Linux: does with the web-view host what our programs do (ask for the
// runtime's version, make a window, navigate it, run it) and prints what it observes as
// "name=value" lines on standard output, for the host's tests to read.
//
//   probe version
//   probe window [--title T] [--size WxH] [--no-center] [--developer] [--user-data-dir D]
//                [--url U] [--destroy-before-run] [--ready-for MS] [--report-titles]
//   probe dialog TITLE BODY
//
// --ready-for makes the window as the launcher does while its servers start: prepared, then
// given MS milliseconds to get ready while still hidden ("ready=start" before that time and
// "ready=end" after it), then shown.
//
// --report-titles prints "page-title=T" whenever the title of the page in the window changes,
// read from the browser the host put into the window.
#include <dlfcn.h>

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

// The page titles of the window: looked at every 100 ms from the main loop, through GTK and
// WebKitGTK as the host loaded them. The browser is the window's one child (the title bar is not
// a child of the window's own).
struct TitleReport {
    struct GList {
        void* data;
        GList* next;
        GList* prev;
    };
    GList* (*listToplevels)() = nullptr;
    void (*freeList)(GList*) = nullptr;
    void* (*binChild)(void*) = nullptr;
    const char* (*pageTitle)(void*) = nullptr;
    unsigned (*timeoutAdd)(unsigned, int (*)(void*), void*) = nullptr;
    std::string last = "(none)";

    bool bind() {
        void* webkit = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!webkit) return false;
        listToplevels = reinterpret_cast<decltype(listToplevels)>(dlsym(webkit, "gtk_window_list_toplevels"));
        freeList = reinterpret_cast<decltype(freeList)>(dlsym(webkit, "g_list_free"));
        binChild = reinterpret_cast<decltype(binChild)>(dlsym(webkit, "gtk_bin_get_child"));
        pageTitle = reinterpret_cast<decltype(pageTitle)>(dlsym(webkit, "webkit_web_view_get_title"));
        timeoutAdd = reinterpret_cast<decltype(timeoutAdd)>(dlsym(webkit, "g_timeout_add"));
        return listToplevels && freeList && binChild && pageTitle && timeoutAdd;
    }

    static int look(void* data) {
        auto* self = static_cast<TitleReport*>(data);
        GList* windows = self->listToplevels();
        for (GList* item = windows; item; item = item->next) {
            void* view = self->binChild(item->data);
            const char* title = view ? self->pageTitle(view) : nullptr;
            if (title && self->last != title) {
                self->last = title;
                print("page-title", title);
            }
        }
        self->freeList(windows);
        return 1;  // again
    }
};
TitleReport titleReport;

int window(const std::vector<std::string>& arguments) {
    WebWindowSpec spec{"Probe Window", 1280, 800, 1, true, "", false, false};
    std::string url = "about:blank";
    bool destroyBeforeRun = false;
    bool reportTitles = false;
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
        else if (option == "--report-titles") reportTitles = true;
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
    if (reportTitles) {
        if (!titleReport.bind()) {
            std::fprintf(stderr, "probe: the page titles cannot be read\n");
            return 2;
        }
        titleReport.timeoutAdd(100, TitleReport::look, &titleReport);
    }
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

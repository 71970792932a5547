// pelluvia-webview-probe: a small program for the web-view host's tests. It does what a program
// of ours does with the host (prepare the main thread, ask for the runtime's version, make a
// window, navigate it, run it) and prints what it observes as "name=value" lines on standard
// output. While the window runs it plays a short scene on it (pages posting messages, a resize,
// a move, an activation, clicks, the close box), writing a "PROBE <step>" line into the fake
// runtime's call record before each step so that the record shows what each step caused.
//
// Every command may start with "--registry-root KEY": the probe then sees HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER as KEY\machine and KEY\user below the real HKEY_CURRENT_USER, so that tests
// can register a runtime without touching the registry other programs see.
//
//   probe version                 initMainThread, then the runtime's version
//   probe startup-twice          initMainThread twice on one thread
//   probe startup-after-mta      initMainThread on a thread that is in the multi-threaded apartment
//   probe window [--title T] [--size WxH] [--no-center] [--developer] [--focus-on-activate]
//                [--user-data-dir D] [--url U] [--message TEXT]... [--json-message JSON]...
//                [--close-early] [--hold MILLISECONDS] [--ready-for MILLISECONDS] [--press KEY]...
//
// --ready-for makes the window as the launcher does while its servers start: prepared, then
// given that long to get ready (marked "ready"; "hidden-after-ready" tells whether the frame was
// still hidden after it), then shown (marked "show").
//
// --press presses a reload key after the messages, each marked "press KEY": "frame-f5",
// "frame-ctrl-r" and "frame-r" to the frame window (the keyboard focus there), "page-f5",
// "page-ctrl-r" and "page-r" in the page (through the fake runtime).
#include <windows.h>
#include <objbase.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/startup.h"
#include "common/text.h"
#include "webview/webview.h"

using namespace pelluvia;

namespace {

void print(const std::string& name, const std::string& value) {
    std::printf("%s=%s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

std::string hex(uint64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(value));
    return digits;
}

std::string rectText(const RECT& rect) {
    return std::to_string(rect.left) + "," + std::to_string(rect.top) + "," + std::to_string(rect.right) + "," +
           std::to_string(rect.bottom);
}

// Adds a line to the fake runtime's call record, so that the record shows the order of events.
void mark(const std::string& step) {
    wchar_t path[1024];
    const DWORD length = GetEnvironmentVariableW(L"FAKE_WEBVIEW2_LOG", path, 1024);
    if (length == 0 || length >= 1024) {
        return;
    }
    const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string line = "PROBE " + step + "\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

std::vector<HWND> threadWindows(const wchar_t* className) {
    struct Search {
        const wchar_t* className;
        std::vector<HWND> found;
    } search{className, {}};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* search = reinterpret_cast<Search*>(parameter);
            wchar_t name[64];
            if (GetClassNameW(window, name, 64) && std::wstring(name) == search->className) {
                search->found.push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string focusName(HWND frame) {
    const HWND focus = GetFocus();
    if (focus == frame) {
        return "frame";
    }
    wchar_t name[64];
    if (focus && GetClassNameW(focus, name, 64) && std::wstring(name) == L"FakeWebView2Browser") {
        return "browser";
    }
    return focus ? "other" : "none";
}

struct Options {
    WebWindowSpec spec{"Probe Window", 1280, 800, 1, true, "C:\\pelluvia-probe\\WebView2", false, false};
    std::string url = "http://localhost:8080/";
    std::vector<std::string> messages;
    std::vector<std::string> jsonMessages;
    std::vector<std::string> presses;
    bool closeEarly = false;
    unsigned holdMilliseconds = 0;
    int readyForMilliseconds = -1;  // none: createWebWindow
};

Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        auto value = [&]() -> std::string { return i + 1 < arguments.size() ? arguments[++i] : ""; };
        if (option == "--title") options.spec.windowTitle = value();
        else if (option == "--size") {
            const std::string size = value();
            options.spec.outerWidth = static_cast<unsigned>(std::stoul(size));
            options.spec.outerHeight = static_cast<unsigned>(std::stoul(size.substr(size.find('x') + 1)));
        }
        else if (option == "--no-center") options.spec.centerOnScreen = false;
        else if (option == "--developer") options.spec.developerMode = true;
        else if (option == "--focus-on-activate") options.spec.focusOnActivate = true;
        else if (option == "--user-data-dir") options.spec.userDataDir = value();
        else if (option == "--url") options.url = value();
        else if (option == "--message") options.messages.push_back(value());
        else if (option == "--json-message") options.jsonMessages.push_back(value());
        else if (option == "--press") options.presses.push_back(value());
        else if (option == "--close-early") options.closeEarly = true;
        else if (option == "--hold") options.holdMilliseconds = static_cast<unsigned>(std::stoul(value()));
        else if (option == "--ready-for") options.readyForMilliseconds = std::stoi(value());
    }
    return options;
}

// Presses one of the keys of --press.
void press(HWND frame, const std::string& key) {
    const bool control = key.find("ctrl-") != std::string::npos;
    const UINT virtualKey = key.ends_with("f5") ? VK_F5 : 'R';
    if (key.rfind("page-", 0) == 0) {
        using PressFunction = void(__stdcall*)(UINT, BOOL);
        const auto pressKey = reinterpret_cast<PressFunction>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"WebView2Loader.dll"), "FakeWebView2PressKey")));
        pressKey(virtualKey, control);
        return;
    }
    BYTE keys[256] = {};
    GetKeyboardState(keys);
    BYTE pressed[256];
    std::copy(std::begin(keys), std::end(keys), std::begin(pressed));
    pressed[VK_CONTROL] = control ? 0x80 : 0;
    SetKeyboardState(pressed);
    SendMessageW(frame, WM_KEYDOWN, virtualKey, 1);
    SetKeyboardState(keys);
}

// The scene played on the running window, one step per timer tick.
struct Scene {
    HWND frame = nullptr;
    Options options;
    int step = 0;
};
Scene scene;

void closeWindow(HWND window) {
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void CALLBACK playStep(HWND, UINT, UINT_PTR timer, DWORD) {
    const HWND frame = scene.frame;
    switch (scene.step++) {
    case 0: {
        mark("messages");
        using PostFunction = void(__stdcall*)(LPCWSTR, BOOL);
        HMODULE fake = GetModuleHandleW(L"WebView2Loader.dll");
        if (!fake) fake = GetModuleHandleW(L"EmbeddedBrowserWebView.dll");
        const auto post = reinterpret_cast<PostFunction>(
            reinterpret_cast<void*>(GetProcAddress(fake, "FakeWebView2PostWebMessage")));
        for (const std::string& message : scene.options.messages) post(wide(message).c_str(), TRUE);
        for (const std::string& message : scene.options.jsonMessages) post(wide(message).c_str(), FALSE);
        for (const std::string& key : scene.options.presses) {
            mark("press " + key);
            press(frame, key);
        }
        break;
    }
    case 1: {
        mark("resize");
        SetWindowPos(frame, nullptr, 0, 0, 1000, 700, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT client;
        GetClientRect(frame, &client);
        print("resized-client", rectText(client));
        break;
    }
    case 2:
        mark("move");
        SetWindowPos(frame, nullptr, 100, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        break;
    case 3: {
        mark("page-click");
        SetFocus(FindWindowExW(frame, nullptr, L"FakeWebView2Browser", nullptr));
        print("focus-after-page-click", focusName(frame));
        mark("title-click");
        // Ends the system's move loop that a press on the title bar starts.
        PostMessageW(frame, WM_LBUTTONUP, 0, 0);
        RECT outer;
        GetWindowRect(frame, &outer);
        SendMessageW(frame, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(outer.left + 200, outer.top + 10));
        print("focus-after-title-click", focusName(frame));
        break;
    }
    case 4:
        mark("activate");
        SetFocus(FindWindowExW(frame, nullptr, L"FakeWebView2Browser", nullptr));
        SendMessageW(frame, WM_ACTIVATE, WA_ACTIVE, 0);
        print("focus-after-activate", focusName(frame));
        break;
    default:
        KillTimer(nullptr, timer);
        mark("close");
        closeWindow(frame);
        break;
    }
}

void CALLBACK startScene(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    SetTimer(nullptr, 0, 50, playStep);
}

void CALLBACK closeHalfMadeWindow(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    for (HWND window : threadWindows(L"webview")) {
        mark("close-early");
        closeWindow(window);
    }
}

int runWindow(const Options& options) {
    if (options.closeEarly) {
        SetTimer(nullptr, 0, 300, closeHalfMadeWindow);
    }
    std::unique_ptr<WebWindow> window;
    if (options.readyForMilliseconds < 0) {
        window = createWebWindow(options.spec);
    } else {
        std::unique_ptr<PreparedWebWindow> prepared = prepareWebWindow(options.spec);
        mark("ready");
        prepared->getReadyUntil(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(options.readyForMilliseconds));
        const std::vector<HWND> hidden = threadWindows(L"webview");
        print("hidden-after-ready", hidden.size() == 1 && !IsWindowVisible(hidden[0]) ? "yes" : "no");
        mark("show");
        window = showWebWindow(std::move(prepared));
    }
    print("created", window ? "yes" : "no");
    const std::vector<HWND> frames = threadWindows(L"webview");
    print("webview-windows", std::to_string(frames.size()));
    if (!window || frames.empty()) {
        if (window) {
            // Closed while it was being made: used as a program of ours uses a window.
            mark("navigate");
            window->navigate(options.url);
            mark("run");
            window->run();
            print("run-returned", "yes");
            window->destroy();
        }
        // A quit message left behind would end the program's next message loop at once, such as
        // that of the error dialog the client shows next.
        MSG quit;
        print("quit-pending", PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) ? "yes" : "no");
        return 0;
    }
    const HWND frame = frames.at(0);

    print("screen", std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "x" + std::to_string(GetSystemMetrics(SM_CYSCREEN)));
    RECT workArea{};
    print("workarea", SystemParametersInfoW(SPI_GETWORKAREA, 0, &workArea, 0) ? rectText(workArea) : "none");
    print("hwnd", hex(reinterpret_cast<uintptr_t>(frame)));
    wchar_t title[256];
    GetWindowTextW(frame, title, 256);
    print("title", narrow(title));
    print("style", hex(static_cast<uint32_t>(GetWindowLongW(frame, GWL_STYLE))));
    print("exstyle", hex(static_cast<uint32_t>(GetWindowLongW(frame, GWL_EXSTYLE))));
    RECT outer;
    GetWindowRect(frame, &outer);
    print("rect", rectText(outer));
    RECT client;
    GetClientRect(frame, &client);
    print("client", rectText(client));
    print("visible", IsWindowVisible(frame) ? "yes" : "no");
    print("focus", focusName(frame));
    const auto bigIcon = GetClassLongPtrW(frame, GCLP_HICON);
    const auto smallIcon = GetClassLongPtrW(frame, GCLP_HICONSM);
    print("class-icons", !bigIcon ? "none" : bigIcon == smallIcon ? "one" : "two");
    const HICON ownIcon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_SHARED | LR_DEFAULTSIZE));
    print("class-icon-is-resource-1", ownIcon && reinterpret_cast<HICON>(bigIcon) == ownIcon ? "yes" : "no");

    mark("navigate");
    window->navigate(options.url);

    scene.frame = frame;
    scene.options = options;
    SetTimer(nullptr, 0, options.holdMilliseconds > 0 ? options.holdMilliseconds : 50, startScene);
    mark("run");
    window->run();
    mark("run-returned");
    print("run-returned", "yes");
    print("window-exists", IsWindow(frame) ? "yes" : "no");
    window->destroy();
    window.reset();
    print("done", "yes");
    return 0;
}

void overrideRegistry(const std::string& root) {
    HKEY machine = nullptr;
    HKEY user = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, wide(root + "\\machine").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &machine, nullptr);
    RegCreateKeyExW(HKEY_CURRENT_USER, wide(root + "\\user").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user,
                    nullptr);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine);
    RegOverridePredefKey(HKEY_CURRENT_USER, user);
}

}  // namespace

// Arguments come as UTF-16 and are turned into UTF-8 as our programs hold text.
int wmain(int argc, wchar_t** argv) {
    // Lines end in a line feed only, as everything else the tests read does.
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(narrow(argv[i]));
    if (arguments.size() >= 2 && arguments[0] == "--registry-root") {
        overrideRegistry(arguments[1]);
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    const std::string command = arguments.empty() ? "" : arguments[0];
    if (command == "version") {
        initMainThread();  // as our programs do before anything else
        const Result<std::string> version = webviewRuntimeVersion();
        if (version) {
            print("version", quote(*version));
        } else {
            print("error", version.error().text);
        }
        return 0;
    }
    if (command == "startup-twice") {
        initMainThread();
        initMainThread();
        print("done", "yes");
        return 0;
    }
    if (command == "startup-after-mta") {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        initMainThread();
        print("done", "yes");
        return 0;
    }
    if (command == "window") {
        initMainThread();
        return runWindow(parseOptions(arguments));
    }
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
}

// The web-view window host on Windows: a top-level window holding one WebView2 browser.
#include "webview/webview.h"

#include <windows.h>
#include <objbase.h>
#include <wrl/client.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/text.h"
#include "webview/webview2_com.h"
#include "webview/webview_host.h"
#include "webview/webview_loader_win32.h"

namespace pelluvia {
namespace {

using Microsoft::WRL::ComPtr;
using namespace webview2;

constexpr wchar_t windowClassName[] = L"webview";

// Posted to the window to run the scripts waiting in its queue, so that answers to the page run
// from the message loop and never inside the runtime's event handler.
constexpr UINT runScriptsMessage = WM_APP + 1;

// The window's timer that loads an address that could not be reached again.
constexpr UINT_PTR retryTimer = 1;

// F5, or Ctrl+R: reload, as in a browser.
bool isReloadKey(WPARAM virtualKey) {
    return virtualKey == VK_F5 || (virtualKey == 'R' && GetKeyState(VK_CONTROL) < 0);
}

// The code a failure line shows: a success that came without its object counts as E_POINTER.
uint32_t failureCode(HRESULT result) {
    return static_cast<uint32_t>(FAILED(result) ? result : E_POINTER);
}

// The handlers the host gives the runtime. The runtime calls them on the window's thread only.
template <class Interface>
using Handler = ComObject<Interface>;

template <class H, class... Args>
ComPtr<H> makeHandler(Args&&... args) {
    ComPtr<H> handler;
    handler.Attach(new H(std::forward<Args>(args)...));
    return handler;
}

// What the runtime reports back to a creation that waits for its browser.
struct Creation {
    HWND window = nullptr;
    bool finished = false;   // the controller is ready, or a step failed
    bool abandoned = false;  // the creation gave up waiting; later reports are dropped
    std::string failure;     // the line to write when a step failed
    ComPtr<ICoreWebView2Controller> controller;
};

class ControllerCompleted final : public Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> {
public:
    explicit ControllerCompleted(std::shared_ptr<Creation> creation) : creation_(std::move(creation)) {}

    HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) override {
        if (creation_->abandoned) {
            if (controller) {
                controller->Close();
            }
            return S_OK;
        }
        if (FAILED(error) || !controller) {
            creation_->failure = format("Creating controller failed with %08x", failureCode(error));
        } else {
            creation_->controller = controller;
        }
        creation_->finished = true;
        return S_OK;
    }

private:
    std::shared_ptr<Creation> creation_;
};

class EnvironmentCompleted final : public Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
public:
    explicit EnvironmentCompleted(std::shared_ptr<Creation> creation) : creation_(std::move(creation)) {}

    HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* environment) override {
        if (creation_->abandoned) {
            return S_OK;
        }
        if (FAILED(error) || !environment) {
            creation_->failure = format("Creating environment failed with %08x", failureCode(error));
            creation_->finished = true;
            return S_OK;
        }
        const auto handler = makeHandler<ControllerCompleted>(creation_);
        const HRESULT started = environment->CreateCoreWebView2Controller(creation_->window, handler.Get());
        if (FAILED(started)) {
            creation_->failure = format("Creating controller failed with %08x", failureCode(started));
            creation_->finished = true;
        }
        return S_OK;
    }

private:
    std::shared_ptr<Creation> creation_;
};

// Notes that the runtime has taken the bridge script: only from then on is it in force for the
// documents that follow.
class ScriptAdded final : public Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> {
public:
    explicit ScriptAdded(std::shared_ptr<bool> done) : done_(std::move(done)) {}

    HRESULT STDMETHODCALLTYPE Invoke(HRESULT, LPCWSTR) override {
        // A failure leaves the page without the bridge, which is no reason to hold the window back.
        *done_ = true;
        return S_OK;
    }

private:
    std::shared_ptr<bool> done_;
};

class Win32WebWindow;

class WebMessageReceived final : public Handler<ICoreWebView2WebMessageReceivedEventHandler> {
public:
    explicit WebMessageReceived(Win32WebWindow* window) : window_(window) {}
    HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) override;

private:
    Win32WebWindow* window_;  // the controller is closed, and this handler let go, before the window goes
};

class NavigationCompleted final : public Handler<ICoreWebView2NavigationCompletedEventHandler> {
public:
    explicit NavigationCompleted(Win32WebWindow* window) : window_(window) {}
    HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) override;

private:
    Win32WebWindow* window_;  // as for WebMessageReceived
};

class AcceleratorKeyPressed final : public Handler<ICoreWebView2AcceleratorKeyPressedEventHandler> {
public:
    explicit AcceleratorKeyPressed(Win32WebWindow* window) : window_(window) {}
    HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2Controller* sender,
                                     ICoreWebView2AcceleratorKeyPressedEventArgs* args) override;

private:
    Win32WebWindow* window_;  // as for WebMessageReceived
};

class Win32WebWindow final : public WebWindow, public PreparedWebWindow {
public:
    explicit Win32WebWindow(const WebWindowSpec& spec)
        : focusOnActivate_(spec.focusOnActivate), developerMode_(spec.developerMode) {}

    ~Win32WebWindow() override { discardFrame(); }

    // Makes the frame window, hidden, and starts the runtime's environment, whose browser
    // processes start while the thread goes on. Gives the line to write when that failed.
    std::optional<std::string> prepare(const WebWindowSpec& spec);

    // Shows the frame window and makes its browser. Gives the line to write when that failed.
    std::optional<std::string> show();

    // Dispatches the thread's messages until `deadline`. The runtime reports through them, so
    // the environment, and then the browser in the hidden frame, get made meanwhile.
    void getReadyUntil(std::chrono::steady_clock::time_point deadline) override;

    // True when the user closed the window while it was still being made. Such a window is
    // already gone: navigate() and destroy() do nothing, and run() returns at once.
    bool closedWhileOpening() const { return closedWhileOpening_; }

    // Destroys the frame window of a failed or dropped window without posting the quit message,
    // which would end the next message loop of the thread (for instance the error dialog's).
    void discardFrame() {
        quitOnDestroy_ = false;
        if (window_) {
            DestroyWindow(window_);
        }
    }

    void navigate(const std::string& url) override {
        requestedUrl_ = url;
        if (window_) {
            KillTimer(window_, retryTimer);
        }
        if (webview_) {
            webview_->Navigate(wide(url).c_str());
        }
    }

    void run() override {
        if (closedWhileOpening_) {
            return;
        }
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            // Dialog-style keyboard handling (Tab and the like) of the message's top-level window
            // first; it dispatches what it takes itself.
            const HWND root = message.hwnd ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
            if (root && IsDialogMessageW(root, &message)) {
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    void destroy() override {
        if (window_) {
            PostMessageW(window_, WM_CLOSE, 0, 0);
        }
    }

    void onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
    void onNavigationCompleted(ICoreWebView2NavigationCompletedEventArgs* args);
    void onAcceleratorKey(ICoreWebView2AcceleratorKeyPressedEventArgs* args);

private:
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    bool waitForController(Creation& creation);
    bool dispatchUntil(const bool& done);
    std::optional<std::string> makeBrowser();
    std::optional<std::string> setUpBrowser();
    void fitBrowserToClientArea();
    void runPendingScripts();
    void releaseBrowser();
    std::string failedAddress();
    void showUnreachablePage(const std::string& url);
    void retry();
    void reload();

    HWND window_ = nullptr;
    bool focusOnActivate_;
    bool developerMode_;
    std::shared_ptr<Creation> creation_;  // the runtime's reports on the browser being made
    bool quitOnDestroy_ = true;
    bool opening_ = true;             // show() has not returned yet
    bool closedWhileOpening_ = false;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> webview_;
    std::deque<std::string> pendingScripts_;
    std::string requestedUrl_;       // the address the program navigated to last
    // While our page stands in for an address that could not be reached: that address.
    std::string unreachableUrl_;
    int unreachablePagesLoading_ = 0;  // our pages asked for and not completed yet
};

HRESULT STDMETHODCALLTYPE WebMessageReceived::Invoke(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
    window_->onWebMessage(args);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE NavigationCompleted::Invoke(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
    window_->onNavigationCompleted(args);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AcceleratorKeyPressed::Invoke(ICoreWebView2Controller*,
                                                         ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    window_->onAcceleratorKey(args);
    return S_OK;
}

void registerWindowClass(HINSTANCE instance, unsigned iconResourceId, WNDPROC procedure) {
    const auto icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(static_cast<WORD>(iconResourceId)),
                                                    IMAGE_ICON, 0, 0, LR_SHARED | LR_DEFAULTSIZE));
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = icon;
    windowClass.hIconSm = icon;
    windowClass.lpszClassName = windowClassName;
    // Fails when an earlier window registered the class already; that one serves as well.
    RegisterClassExW(&windowClass);
}

// The frame's outer rectangle: centred on the primary monitor and fitted into its work area
// (96-DPI units, as the programs declare no DPI awareness), or the system's default place.
ScreenRect frameRectangle(const WebWindowSpec& spec) {
    if (!spec.centerOnScreen) {
        return {CW_USEDEFAULT, CW_USEDEFAULT, static_cast<int>(spec.outerWidth), static_cast<int>(spec.outerHeight)};
    }
    const ScreenRect screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    ScreenRect workArea = screen;
    RECT work{};
    if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
        workArea = {work.left, work.top, work.right - work.left, work.bottom - work.top};
    }
    return placeCentredWindow(screen, workArea, spec.outerWidth, spec.outerHeight);
}

std::optional<std::string> Win32WebWindow::prepare(const WebWindowSpec& spec) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    registerWindowClass(instance, spec.iconResourceId, windowProcedure);

    const ScreenRect place = frameRectangle(spec);
    // windowProcedure takes window_ from the creation parameter at WM_NCCREATE.
    if (!CreateWindowExW(0, windowClassName, wide(spec.windowTitle).c_str(), WS_OVERLAPPEDWINDOW, place.x, place.y,
                         place.width, place.height, nullptr, nullptr, instance, this)) {
        return syscallError("CreateWindowExW", systemError(GetLastError())).text;
    }

    const Result<Loader>& loader = findLoader();
    if (!loader) {
        return format("Error calling Webview2Loader: %v", loader.error());
    }
    creation_ = std::make_shared<Creation>();
    creation_->window = window_;
    const auto environmentCompleted = makeHandler<EnvironmentCompleted>(creation_);
    const HRESULT started = loader->createEnvironmentWithOptions(nullptr, wide(spec.userDataDir).c_str(), nullptr,
                                                                 environmentCompleted.Get());
    if (FAILED(started)) {
        return format("Result: %08x", static_cast<uint32_t>(started));
    }
    return std::nullopt;
}

void Win32WebWindow::getReadyUntil(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        if (MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                        MWMO_INPUTAVAILABLE) == WAIT_TIMEOUT) {
            return;
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // Left for the wait in show(), which ends on it as it always has.
                PostQuitMessage(static_cast<int>(message.wParam));
                std::this_thread::sleep_until(deadline);
                return;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

std::optional<std::string> Win32WebWindow::show() {
    ShowWindow(window_, SW_SHOW);
    UpdateWindow(window_);
    SetFocus(window_);
    std::optional<std::string> failure = makeBrowser();
    opening_ = false;
    if (closedWhileOpening_) {
        // The user's choice, not a failure: whatever went wrong after it no longer matters. A
        // quit message ends the wait too, and then the frame may still be there.
        discardFrame();
        return std::nullopt;
    }
    return failure;
}

std::optional<std::string> Win32WebWindow::makeBrowser() {
    if (!waitForController(*creation_)) {
        return std::nullopt;  // closed by the user
    }
    if (!creation_->failure.empty()) {
        return creation_->failure;
    }
    controller_ = creation_->controller;
    return setUpBrowser();
}

// Waits, dispatching the thread's messages, until the runtime has reported the controller ready
// or a failure. False when the user closed the half-made window first; the runtime's later
// reports are then dropped.
bool Win32WebWindow::waitForController(Creation& creation) {
    if (!dispatchUntil(creation.finished)) {
        creation.abandoned = true;
        return false;
    }
    return true;
}

// Dispatches the thread's messages until `done` turns true. False when the window was closed
// first (or a quit message came, which ends the wait the same way and is not left behind).
bool Win32WebWindow::dispatchUntil(const bool& done) {
    while (!done) {
        if (closedWhileOpening_) {
            return false;
        }
        MSG message;
        if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
            closedWhileOpening_ = true;
            return false;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return !closedWhileOpening_;
}

std::optional<std::string> Win32WebWindow::setUpBrowser() {
    HRESULT result = controller_->get_CoreWebView2(webview_.ReleaseAndGetAddressOf());
    if (FAILED(result) || !webview_) {
        return format("get_CoreWebView2 failed with %08x", failureCode(result));
    }
    fitBrowserToClientArea();

    ComPtr<ICoreWebView2Settings> settings;
    result = webview_->get_Settings(settings.GetAddressOf());
    if (FAILED(result) || !settings) {
        return format("get_Settings failed with %08x", failureCode(result));
    }
    result = settings->put_AreDefaultContextMenusEnabled(developerMode_);
    if (FAILED(result)) {
        return format("put_AreDefaultContextMenusEnabled failed with %08x", failureCode(result));
    }
    result = settings->put_AreDevToolsEnabled(developerMode_);
    if (FAILED(result)) {
        return format("put_AreDevToolsEnabled failed with %08x", failureCode(result));
    }
    // A failed navigation then leaves the browser blank until our page comes, instead of showing
    // the engine's error page for a moment; without it the engine's page only flashes.
    settings->put_IsBuiltInErrorPageEnabled(FALSE);

    // Our page in place of a failed navigation, and F5 and Ctrl+R. The browser's own reload keys
    // would reload our page, not the address it stands in for, so the host takes those keys.
    EventRegistrationToken navigationToken{};
    webview_->add_NavigationCompleted(makeHandler<NavigationCompleted>(this).Get(), &navigationToken);
    EventRegistrationToken keyToken{};
    controller_->add_AcceleratorKeyPressed(makeHandler<AcceleratorKeyPressed>(this).Get(), &keyToken);

    // Without these two the page still shows; only its calls to the host would go unanswered.
    auto scriptAdded = std::make_shared<bool>(false);
    const HRESULT adding = webview_->AddScriptToExecuteOnDocumentCreated(
        wide(documentCreatedScript).c_str(), makeHandler<ScriptAdded>(scriptAdded).Get());
    EventRegistrationToken token{};
    webview_->add_WebMessageReceived(makeHandler<WebMessageReceived>(this).Get(), &token);
    // The script is in force only once the runtime has said so; the first navigation waits for
    // that, so that the first page gets the bridge too.
    if (SUCCEEDED(adding)) {
        dispatchUntil(*scriptAdded);
    }
    return std::nullopt;
}

// A page posted a text: answer it as a call, through the message loop, or report it; then send
// it back to the page as it came.
void Win32WebWindow::onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR received = nullptr;
    const HRESULT result = args->TryGetWebMessageAsString(&received);
    if (FAILED(result) || !received) {
        CoTaskMemFree(received);
        writeHostLine("invalid RPC message: the web message is not a text");
        return;
    }
    const std::wstring text = received;
    CoTaskMemFree(received);

    const Result<RpcCall> call = parseRpcCall(narrow(text));
    if (call) {
        pendingScripts_.push_back(rpcAnswerScript(call->id));
        PostMessageW(window_, runScriptsMessage, 0, 0);
    } else {
        writeHostLine(format("invalid RPC message: %v", call.error()));
    }
    webview_->PostWebMessageAsString(text.c_str());
}

// A navigation ended. Our own page's end changes nothing. Any other page that came means the
// address answers; a failure to reach the server brings our page in place of the engine's, and
// a retry later. Other failures (an error page the server sent, a cancelled navigation) stay the
// engine's affair.
void Win32WebWindow::onNavigationCompleted(ICoreWebView2NavigationCompletedEventArgs* args) {
    if (unreachablePagesLoading_ > 0) {
        --unreachablePagesLoading_;
        return;
    }
    BOOL success = FALSE;
    COREWEBVIEW2_WEB_ERROR_STATUS status{};
    if (FAILED(args->get_IsSuccess(&success)) || FAILED(args->get_WebErrorStatus(&status))) {
        return;
    }
    if (success) {
        unreachableUrl_.clear();
        return;
    }
    if (isUnreachableWebErrorStatus(static_cast<int>(status))) {
        showUnreachablePage(failedAddress());
    }
}

// The address that could not be reached: the one our page already stands in for, else the
// browser's (a failed navigation's document keeps the address it was for), else the program's.
std::string Win32WebWindow::failedAddress() {
    if (!unreachableUrl_.empty()) {
        return unreachableUrl_;
    }
    LPWSTR source = nullptr;
    std::string address;
    if (SUCCEEDED(webview_->get_Source(&source)) && source) {
        address = narrow(source);
    }
    CoTaskMemFree(source);
    const bool web = address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
    return web ? address : requestedUrl_;
}

void Win32WebWindow::showUnreachablePage(const std::string& url) {
    unreachableUrl_ = url;
    if (SUCCEEDED(webview_->NavigateToString(wide(unreachablePageHtml(url, unreachableNote())).c_str()))) {
        ++unreachablePagesLoading_;
    }
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(unreachableRetryInterval);
    SetTimer(window_, retryTimer, static_cast<UINT>(interval.count()), nullptr);
}

// Loads the address our page stands in for: it fails again (and our page comes back), or the
// application shows.
void Win32WebWindow::retry() {
    KillTimer(window_, retryTimer);
    if (webview_ && !unreachableUrl_.empty()) {
        webview_->Navigate(wide(unreachableUrl_).c_str());
    }
}

// F5 or Ctrl+R: our page loads the application at once; any other page is loaded again.
void Win32WebWindow::reload() {
    if (!webview_) {
        return;
    }
    if (!unreachableUrl_.empty()) {
        retry();
    } else {
        webview_->Reload();
    }
}

// A key pressed while the page has the keyboard focus, before the browser and the page see it.
void Win32WebWindow::onAcceleratorKey(ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key = 0;
    if (FAILED(args->get_KeyEventKind(&kind)) || kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN ||
        FAILED(args->get_VirtualKey(&key)) || !isReloadKey(key)) {
        return;
    }
    args->put_Handled(TRUE);
    reload();
}

void Win32WebWindow::runPendingScripts() {
    while (!pendingScripts_.empty()) {
        const std::wstring script = wide(pendingScripts_.front());
        pendingScripts_.pop_front();
        if (webview_) {
            webview_->ExecuteScript(script.c_str(), nullptr);
        }
    }
}

void Win32WebWindow::fitBrowserToClientArea() {
    if (!controller_) {
        return;
    }
    RECT clientArea{};
    GetClientRect(window_, &clientArea);
    controller_->put_Bounds(clientArea);
}

void Win32WebWindow::releaseBrowser() {
    pendingScripts_.clear();
    KillTimer(window_, retryTimer);
    webview_.Reset();
    if (controller_) {
        controller_->Close();  // lets go of the event handlers, which point back here
        controller_.Reset();
    }
}

LRESULT CALLBACK Win32WebWindow::windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<Win32WebWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32WebWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    return self->handleMessage(window, message, wParam, lParam);
}

LRESULT Win32WebWindow::handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SIZE:
        fitBrowserToClientArea();
        return 0;
    case WM_MOVE:
        if (controller_) {
            controller_->NotifyParentWindowPositionChanged();
        }
        return 0;
    case WM_ACTIVATE: {
        // The default gives the keyboard focus to the frame window; only with focusOnActivate
        // does it go on into the page.
        const LRESULT handled = DefWindowProcW(window, message, wParam, lParam);
        if (focusOnActivate_ && LOWORD(wParam) != WA_INACTIVE && controller_) {
            controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        }
        return handled;
    }
    case WM_NCLBUTTONDOWN:
        // A click on the title bar or frame takes the keyboard focus back from the page.
        SetFocus(window);
        break;
    case WM_CLOSE:
        // The close box and the system menu close at once, without asking.
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        releaseBrowser();
        if (opening_) {
            // No loop runs the window yet: a quit message would only end the program's next
            // loop, such as an error dialog's. The creation sees the flag instead.
            closedWhileOpening_ = true;
        } else if (quitOnDestroy_) {
            PostQuitMessage(0);
        }
        return 0;
    case WM_NCDESTROY:
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        window_ = nullptr;
        break;
    case runScriptsMessage:
        runPendingScripts();
        return 0;
    case WM_TIMER:
        if (wParam == retryTimer) {
            retry();
            return 0;
        }
        break;
    case WM_KEYDOWN:
        // The frame has the keyboard focus (the page has not been clicked yet).
        if (isReloadKey(wParam)) {
            reload();
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

Result<std::string> webviewRuntimeVersion() {
    const Result<Loader>& loader = findLoader();
    if (!loader) {
        return std::unexpected(loader.error());
    }
    LPWSTR version = nullptr;
    const HRESULT result = loader->getAvailableBrowserVersionString(nullptr, &version);
    std::optional<std::string> text;
    if (version) {
        text = narrow(version);
        CoTaskMemFree(version);
    }
    return versionFromLoaderAnswer(static_cast<uint32_t>(result), text);
}

std::unique_ptr<PreparedWebWindow> prepareWebWindow(const WebWindowSpec& spec) {
    auto window = std::make_unique<Win32WebWindow>(spec);
    if (const std::optional<std::string> failure = window->prepare(spec)) {
        window->discardFrame();
        return std::make_unique<FailedWebWindow>(*failure);
    }
    return window;
}

std::unique_ptr<WebWindow> showWebWindow(std::unique_ptr<PreparedWebWindow> prepared) {
    if (const auto* failed = dynamic_cast<const FailedWebWindow*>(prepared.get())) {
        writeHostLine(failed->failure);
        return nullptr;
    }
    std::unique_ptr<Win32WebWindow> window(static_cast<Win32WebWindow*>(prepared.release()));
    if (const std::optional<std::string> failure = window->show()) {
        writeHostLine(*failure);
        window->discardFrame();
        return nullptr;
    }
    return window;
}

void setDisplayLostHandler(std::function<void()>) {}

}  // namespace pelluvia

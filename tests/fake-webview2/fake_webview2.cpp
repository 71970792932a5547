// A stand-in for the WebView2 loader and runtime, built as WebView2Loader.dll. It serves the
// web-view host's tests: every call the host makes is recorded as one line in the file named by
// FAKE_WEBVIEW2_LOG, and a few environment variables choose how it answers.
//
//   FAKE_WEBVIEW2_VERSION         the version GetAvailableCoreWebView2BrowserVersionString gives
//                                 (default 120.0.2210.91)
//   FAKE_WEBVIEW2_VERSION_RESULT  the HRESULT it returns instead, in hexadecimal (e.g. 80070002)
//   FAKE_WEBVIEW2_FAIL            the step that fails: "start" (the environment call itself),
//                                 "environment", "controller-start", "controller", "settings",
//                                 "never" (the controller is never reported ready), "script"
//                                 (adding the document script is refused) or "script-never"
//                                 (the document script is never reported added)
//   FAKE_WEBVIEW2_FAIL_CODE       the failure code, in hexadecimal (default 80004005)
//   FAKE_WEBVIEW2_NAVIGATION_FAILURES
//                                 how the runtime's Navigate calls end, one after the other: a
//                                 comma-separated list of COREWEBVIEW2_WEB_ERROR_STATUS values, each
//                                 a failed navigation; the navigations after the list succeed
//                                 (default: all succeed)
//
// Like the real runtime it reports completions later, through the thread's message loop, and it
// puts a child window of its own (class "FakeWebView2Browser") into the host's window, painted
// with what the browser was told. The same library also serves as the runtime's
// EmbeddedBrowserWebView.dll for the host's own loader. FakeWebView2PostWebMessage lets a test
// program post a message as if a page had, and FakeWebView2PressKey press a key in the page.
// Every navigation (Navigate, NavigateToString, Reload) is reported completed later, as the real
// runtime does, and NavigateToString is recorded with its line feeds as "\n".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "webview/webview2_com.h"

using namespace pelluvia::webview2;
using pelluvia::narrow;

namespace {

// Reads an environment variable, giving an empty text when it is unset, empty, or too long for the
// buffer. When the value does not fit, GetEnvironmentVariableW returns the size it needs, which is
// above 1023 here, so the check on length also keeps a buffer that was not filled from being used.
std::wstring environmentText(const wchar_t* name) {
    wchar_t value[1024];
    const DWORD length = GetEnvironmentVariableW(name, value, 1024);
    return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

// Makes a null pointer visible in the log as "(null)", so a test can tell it from an empty text,
// which is recorded as nothing at all.
std::string text(LPCWSTR value) {
    return value ? narrow(value) : std::string("(null)");
}

// Lower-case hexadecimal without a prefix, so 0x1A2B becomes "1a2b". A 64-bit value needs at most
// 16 digits and the terminator, which fits the buffer.
std::string hex(uint64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(value));
    return digits;
}

// Appends one line to the log, or does nothing when no log file is named or it cannot be opened:
// recording never changes what the host gets back. The file is opened and closed on each call, so
// a line is on record as soon as the call returns and a test can read the file while the host
// still runs.
void record(const std::string& line) {
    const std::wstring path = environmentText(L"FAKE_WEBVIEW2_LOG");
    if (path.empty()) {
        return;
    }
    // Asking for FILE_APPEND_DATA alone makes each write land at the end of the file, whatever is
    // there already. The sharing flags let another process read or write the log at the same
    // moment, and OPEN_ALWAYS creates it for the first line.
    const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string bytes = line + "\n";
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// Compares the whole value exactly, so one step at most fails at a time, and with the variable
// unset none does. The variable is read anew on each call, so for a step that is reported later
// the value at that later moment decides.
bool failsAt(const wchar_t* step) {
    return environmentText(L"FAKE_WEBVIEW2_FAIL") == step;
}

// The code is read as base 16, so "80070005" gives 0x80070005. That is above the largest signed
// 32-bit number, which is why it is parsed as unsigned and only then cast to HRESULT, where it
// becomes a negative value and so a failure.
HRESULT failureCode() {
    const std::wstring code = environmentText(L"FAKE_WEBVIEW2_FAIL_CODE");
    return static_cast<HRESULT>(code.empty() ? 0x80004005u : std::wcstoul(code.c_str(), nullptr, 16));
}

// Runs `work` later on this thread, from its message loop, as the runtime reports completions.
LRESULT CALLBACK laterWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The message's lParam carries a heap-allocated function that this procedure now owns: it runs
    // once and is then deleted. Work that calls later() again only posts another message, so it
    // does not run nested inside this one.
    if (message == WM_APP) {
        auto* work = reinterpret_cast<std::function<void()>*>(lParam);
        (*work)();
        delete work;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Queues `work` as a posted message, so it runs only after the current call has returned to the
// message loop, and pieces of work run in the order they were queued. A thread that does not pump
// messages never sees its completions.
void later(std::function<void()> work) {
    // Created by the first call and kept for the life of the process. A window belongs to the
    // thread that created it, so all later work runs on the thread of that first call.
    // HWND_MESSAGE makes it a message-only window, neither visible nor found among the top-level
    // windows.
    static HWND messages = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = laterWindowProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"FakeWebView2Messages";
        RegisterClassW(&windowClass);
        return CreateWindowExW(0, L"FakeWebView2Messages", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    }();
    // The function is moved to the heap because it must outlive this call; the window procedure
    // deletes it after running it.
    PostMessageW(messages, WM_APP, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
}

// How the next Navigate ends: the next status of FAKE_WEBVIEW2_NAVIGATION_FAILURES, or success.
std::optional<int> nextNavigationFailure() {
    // Counts the calls over the whole process, across web views. Only Navigate asks here, so
    // NavigateToString and Reload do not use up an entry of the list.
    static size_t navigations = 0;
    const std::string list = narrow(environmentText(L"FAKE_WEBVIEW2_NAVIGATION_FAILURES"));
    std::vector<int> statuses;
    size_t start = 0;
    // Splits the list at its commas. "9,12" gives 9 and 12: the first Navigate fails with 9, the
    // second with 12, and the third finds index 2 past the end and succeeds. A comma at the very
    // end adds no entry, since `start` then equals the size. Every entry has to begin with a
    // number, because std::stoi throws otherwise.
    while (start < list.size()) {
        const size_t comma = list.find(',', start);
        // For the last entry `comma` is npos, and npos minus `start` is still a huge count, which
        // substr cuts off at the end of the text.
        statuses.push_back(std::stoi(list.substr(start, comma - start)));
        start = comma == std::string::npos ? list.size() : comma + 1;
    }
    const size_t index = navigations++;
    return index < statuses.size() ? std::optional<int>(statuses[index]) : std::nullopt;
}

// Keeps a document of several lines on one line of the log, where each line stands for one call.
// Only line feeds are replaced; carriage returns and backslashes pass through as they are.
std::string oneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    return line;
}

// The base shared by the fake COM objects below. They are created with new, which gives the
// creator a reference, and are given up with Release rather than delete, so a host that took its
// own reference can keep one longer.
template <class Interface>
using Object = ComObject<Interface>;

// A slot the host is not expected to call: recorded, so that a test sees it.
#define UNEXPECTED(name)                  \
    {                                     \
        record("UNEXPECTED " name);       \
        return E_NOTIMPL;                 \
    }

// What the fake browser shows in its window, for a look at a screenshot.
struct BrowserState {
    // Doubles as the answer of get_Source, so a host that asks before any navigation gets this
    // placeholder rather than an address.
    std::string url = "(nothing yet)";
    // Both switches start on, as in the real runtime, so the painted text shows whether the host
    // turned them off.
    bool contextMenus = true;
    bool devTools = true;
};

// One state for the whole process, written by the settings and the web view and read when
// painting. Closing a controller does not reset it, so a second controller starts with the address
// and switches the first one left.
BrowserState browserState;

// Paints from browserState as it is at that moment. Navigations invalidate the window to have it
// redrawn, while a changed setting shows with the next repaint, whatever causes it.
LRESULT CALLBACK browserWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        // BeginPaint marks the area as drawn. Without this pair of calls Windows would keep
        // sending WM_PAINT for the same area.
        PAINTSTRUCT paint;
        const HDC context = BeginPaint(window, &paint);
        RECT area;
        GetClientRect(window, &area);
        // The window class has no background brush, so the text of the previous navigation has to
        // be covered here before the new one is drawn.
        FillRect(context, &area, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        const std::wstring lines = L"Fake WebView2 runtime\n\nNavigated to: " + pelluvia::wide(browserState.url) +
                                   L"\nDefault context menus: " + (browserState.contextMenus ? L"on" : L"off") +
                                   L"\nDeveloper tools: " + (browserState.devTools ? L"on" : L"off");
        // Negative amounts shrink the rectangle on every side: a client area of 800 by 600 leaves
        // the text the space from 24,24 to 776,576.
        InflateRect(&area, -24, -24);
        SetBkMode(context, TRANSPARENT);
        // The length -1 means that the text ends at its terminator. Without DT_SINGLELINE the line
        // feeds in it start new lines.
        DrawTextW(context, lines.c_str(), -1, &area, DT_LEFT | DT_TOP);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Creates the child window that stands for the browser inside the host's window. It has no size at
// first and so shows nothing until the host calls put_Bounds.
HWND createBrowserWindow(HWND parent) {
    // A static initialiser runs once, so further controllers use the class already registered;
    // registering the same name a second time would fail.
    static const bool registered = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = browserWindowProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = L"FakeWebView2Browser";
        return RegisterClassW(&windowClass) != 0;
    }();
    (void)registered;
    return CreateWindowExW(0, L"FakeWebView2Browser", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// Holds no state of its own: the setters write to the log and to the shared browserState, so it
// does not matter that each get_Settings hands out a new object. Only the three setters with a
// body are expected from the host; the rest report themselves as unexpected.
class FakeSettings final : public Object<ICoreWebView2Settings> {
public:
    HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override UNEXPECTED("Settings.get_IsScriptEnabled")
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override UNEXPECTED("Settings.put_IsScriptEnabled")
    HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override UNEXPECTED("Settings.get_IsWebMessageEnabled")
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override UNEXPECTED("Settings.put_IsWebMessageEnabled")
    HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override
        UNEXPECTED("Settings.get_AreDefaultScriptDialogsEnabled")
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override
        UNEXPECTED("Settings.put_AreDefaultScriptDialogsEnabled")
    HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override UNEXPECTED("Settings.get_IsStatusBarEnabled")
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override UNEXPECTED("Settings.put_IsStatusBarEnabled")
    HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override UNEXPECTED("Settings.get_AreDevToolsEnabled")
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) override {
        // Recorded before the failure is decided, so the log shows that the host tried. BOOL is an
        // integer, so the line ends in 1 or 0.
        record("Settings.put_AreDevToolsEnabled " + std::to_string(enabled));
        // This is the one setter that the "settings" step makes fail, and it then leaves
        // browserState as it was. The other two setters still succeed in that case, so a test can
        // see whether the host carries on with them.
        if (failsAt(L"settings")) {
            return failureCode();
        }
        browserState.devTools = enabled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override
        UNEXPECTED("Settings.get_AreDefaultContextMenusEnabled")
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) override {
        record("Settings.put_AreDefaultContextMenusEnabled " + std::to_string(enabled));
        browserState.contextMenus = enabled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override UNEXPECTED("Settings.get_AreHostObjectsAllowed")
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override UNEXPECTED("Settings.put_AreHostObjectsAllowed")
    HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override UNEXPECTED("Settings.get_IsZoomControlEnabled")
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) override UNEXPECTED("Settings.put_IsZoomControlEnabled")
    HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) override
        UNEXPECTED("Settings.get_IsBuiltInErrorPageEnabled")
    HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) override {
        // The log is the only trace of this setting; the painted text does not show it.
        record("Settings.put_IsBuiltInErrorPageEnabled " + std::to_string(enabled));
        return S_OK;
    }
};

// Copies a text into memory from the COM task allocator, because by COM's rules the receiver of an
// out string frees it with CoTaskMemFree. Memory from new or malloc would not match that call.
LPWSTR taskMemoryCopy(const std::wstring& value) {
    // The extra character is the terminator, and the size is in bytes: "page" takes (4 + 1) * 2 =
    // 10.
    const size_t bytes = (value.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    std::memcpy(copy, value.c_str(), bytes);
    return copy;
}

// The event object handed to the host's message handler. It keeps its own copy of the message, so
// it stays valid if the host holds a reference after the handler returns.
class FakeMessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    FakeMessageArgs(std::wstring message, bool isText) : message_(std::move(message)), isText_(isText) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override UNEXPECTED("MessageArgs.get_Source")
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override UNEXPECTED("MessageArgs.get_WebMessageAsJson")
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) override {
        record("MessageArgs.TryGetWebMessageAsString");
        // As in the real runtime, a message that is not a string cannot be read as one: the call
        // fails and the out pointer is null. A test reaches this branch by posting with isText
        // false.
        if (!isText_) {
            *message = nullptr;
            return E_INVALIDARG;
        }
        *message = taskMemoryCopy(message_);
        return S_OK;
    }

private:
    std::wstring message_;
    bool isText_;
};

// Tells the host how a navigation ended. An empty `failure_` means success, and a number is the
// error status of a failed one. Reading the result is not recorded, so the log does not show
// whether the host looked at it.
class FakeNavigationArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
public:
    explicit FakeNavigationArgs(std::optional<int> failure) : failure_(failure) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* isSuccess) override {
        *isSuccess = failure_ ? FALSE : TRUE;
        return S_OK;
    }
    // For a navigation that succeeded the status is 0, so the host has to go by get_IsSuccess to
    // tell the two apart.
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
        *status = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(failure_.value_or(0));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) override UNEXPECTED("NavigationArgs.get_NavigationId")

private:
    std::optional<int> failure_;
};

// Carries one key press to the host's handler and its answer back: the handler calls put_Handled,
// and pressKey reads handled() afterwards. The object tells the key but not whether Ctrl is down,
// which is why FakeWebView2PressKey sets the thread's keyboard state.
class FakeKeyArgs final : public Object<ICoreWebView2AcceleratorKeyPressedEventArgs> {
public:
    explicit FakeKeyArgs(UINT key) : key_(key) {}
    bool handled() const { return handled_; }
    // Every press is reported as a plain key-down; key-up and system-key events are not simulated.
    HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
        *kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
        *key = key_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT*) override UNEXPECTED("KeyArgs.get_KeyEventLParam")
    HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS*) override
        UNEXPECTED("KeyArgs.get_PhysicalKeyStatus")
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }

private:
    UINT key_;
    // Stays FALSE unless the handler says otherwise, so a handler that ignores the key leaves it
    // to the browser.
    BOOL handled_ = FALSE;
};

class FakeWebView;
// The web view created last, which the exported test functions and late completions work on. It
// holds no reference: close(), which the destructor also calls, clears it so that it does not
// outlive the object.
FakeWebView* currentWebView = nullptr;

// The fake page. Calls from the host are written to the log, and events go the other way through
// one message handler and one navigation handler. The controller owns the object together with its
// window, and closes it when the host closes the controller.
class FakeWebView final : public Object<ICoreWebView2> {
public:
    // Registers itself as the current web view; a later one takes the place of an earlier one
    // without closing it.
    explicit FakeWebView(HWND browserWindow) : browserWindow_(browserWindow) { currentWebView = this; }

    // Calls the host's handler directly, so the host has dealt with the message by the time this
    // returns, unlike completions, which wait for the message loop. With no handler registered,
    // the log says so, and a test does not mistake a lost message for one the host ignored.
    void postWebMessage(const std::wstring& message, bool isText) {
        if (!messageHandler_) {
            record("FAKE no message handler to post to");
            return;
        }
        auto* args = new FakeMessageArgs(message, isText);
        messageHandler_->Invoke(this, args);
        // Gives up the creator's reference. The event object goes away here unless the host took a
        // reference of its own.
        args->Release();
    }

    // Reports a navigation completed, later, from the message loop, to the handler there is then.
    void completeLater(std::optional<int> failure) {
        // Only the result is captured, not `this`, because the web view may be closed or gone
        // before the message is handled. The current web view is looked up at that time: after a
        // close the completion is dropped, and if a newer web view has taken over, its handler
        // receives it.
        later([failure] {
            if (currentWebView && currentWebView->navigationHandler_) {
                auto* args = new FakeNavigationArgs(failure);
                currentWebView->navigationHandler_->Invoke(currentWebView, args);
                args->Release();
            }
        });
    }

    // Lets go of the host's handlers, so that they can be freed even while the host still holds
    // the web view. It runs from the controller's Close and again from the destructor; the
    // pointers are set to null so that the second run does not release them twice.
    void close() {
        if (messageHandler_) {
            messageHandler_->Release();
            messageHandler_ = nullptr;
        }
        if (navigationHandler_) {
            navigationHandler_->Release();
            navigationHandler_ = nullptr;
        }
        // Clears the global only if it still points here, so closing an old web view does not
        // unregister a newer one.
        if (currentWebView == this) {
            currentWebView = nullptr;
        }
    }

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        record("WebView.get_Settings");
        *settings = new FakeSettings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
    // The call itself succeeds even when the navigation is going to fail; the outcome arrives
    // later through the navigation handler. The address is taken over at once, so get_Source
    // already gives the new one before the completion, and also after a failure.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        record("WebView.Navigate " + text(uri));
        browserState.url = text(uri);
        InvalidateRect(browserWindow_, nullptr, TRUE);
        // The result is drawn from the list during the call, not when it is reported, so entries
        // match the Navigate calls in the order they were made.
        completeLater(nextNavigationFailure());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        record("WebView.NavigateToString " + oneLine(text(html)));
        // As the real runtime: a document from a text has no address of its own.
        browserState.url = "about:blank";
        InvalidateRect(browserWindow_, nullptr, TRUE);
        // A document given as text is reported as loaded successfully, whatever failures are still
        // listed for Navigate.
        completeLater(std::nullopt);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                     EventRegistrationToken*) override
        UNEXPECTED("WebView.add_NavigationStarting")
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_NavigationStarting")
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                                 EventRegistrationToken*) override
        UNEXPECTED("WebView.add_ContentLoading")
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_ContentLoading")
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                                EventRegistrationToken*) override
        UNEXPECTED("WebView.add_SourceChanged")
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_SourceChanged")
    HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                                 EventRegistrationToken*) override
        UNEXPECTED("WebView.add_HistoryChanged")
    HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_HistoryChanged")
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                      EventRegistrationToken* token) override {
        record("WebView.add_NavigationCompleted");
        // There is room for one handler: registering another replaces the first and releases the
        // reference held on it.
        if (navigationHandler_) {
            navigationHandler_->Release();
        }
        navigationHandler_ = handler;
        navigationHandler_->AddRef();
        // A fixed token is enough with a single handler and no removal. The numbers 1, 2 and 3
        // differ between the message, navigation and key handlers, so they can be told apart.
        token->value = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_NavigationCompleted")
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                          EventRegistrationToken*) override
        UNEXPECTED("WebView.add_FrameNavigationStarting")
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_FrameNavigationStarting")
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                           EventRegistrationToken*) override
        UNEXPECTED("WebView.add_FrameNavigationCompleted")
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_FrameNavigationCompleted")
    HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                                                      EventRegistrationToken*) override
        UNEXPECTED("WebView.add_ScriptDialogOpening")
    HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_ScriptDialogOpening")
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                      EventRegistrationToken*) override
        UNEXPECTED("WebView.add_PermissionRequested")
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_PermissionRequested")
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*,
                                                EventRegistrationToken*) override
        UNEXPECTED("WebView.add_ProcessFailed")
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_ProcessFailed")
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        // The line also tells whether the host asked to be notified, since the completion below is
        // reported only when there is a handler.
        record("WebView.AddScriptToExecuteOnDocumentCreated " + text(javaScript) +
               (handler ? " (with handler)" : " (no handler)"));
        // The refusal is the return value itself, and the handler is then not called. With
        // "script-never", in contrast, the call succeeds and the host is left waiting for a
        // completion.
        if (failsAt(L"script")) {
            return failureCode();
        }
        if (handler && !failsAt(L"script-never")) {
            // Like the real runtime, the script is taken later, from the message loop.
            handler->AddRef();
            // The reference taken just before keeps the handler alive until the message is
            // handled, even if the host drops its own in the meantime; it is given back after
            // Invoke. The completion is recorded too, so a test can check what the host did before
            // and after it.
            later([handler] {
                record("AddScriptToExecuteOnDocumentCreated completed");
                // The second argument is the script's identifier, the same for every script.
                handler->Invoke(S_OK, L"1");
                handler->Release();
            });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override
        UNEXPECTED("WebView.RemoveScriptToExecuteOnDocumentCreated")
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript,
                                            ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        // The script is not run and the handler, if there is one, is not called; the log only
        // notes that it was passed.
        record("WebView.ExecuteScript " + text(javaScript) + (handler ? " (with handler)" : " (no handler)"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                             ICoreWebView2CapturePreviewCompletedHandler*) override
        UNEXPECTED("WebView.CapturePreview")
    HRESULT STDMETHODCALLTYPE Reload() override {
        // Completes as a success without using up a listed failure, and leaves the address as it
        // was.
        record("WebView.Reload");
        completeLater(std::nullopt);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override UNEXPECTED("WebView.PostWebMessageAsJson")
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
        // There is no page to receive the message, so the log line is where a test finds what the
        // host sent.
        record("WebView.PostWebMessageAsString " + text(message));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
        record("WebView.add_WebMessageReceived");
        // Again a single slot: the newest handler replaces the previous one and is held by a
        // reference until close().
        if (messageHandler_) {
            messageHandler_->Release();
        }
        messageHandler_ = handler;
        messageHandler_->AddRef();
        token->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_WebMessageReceived")
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR,
                                                         ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override
        UNEXPECTED("WebView.CallDevToolsProtocolMethod")
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override UNEXPECTED("WebView.get_BrowserProcessId")
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override UNEXPECTED("WebView.get_CanGoBack")
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override UNEXPECTED("WebView.get_CanGoForward")
    HRESULT STDMETHODCALLTYPE GoBack() override UNEXPECTED("WebView.GoBack")
    HRESULT STDMETHODCALLTYPE GoForward() override UNEXPECTED("WebView.GoForward")
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR,
                                                               ICoreWebView2DevToolsProtocolEventReceiver**) override
        UNEXPECTED("WebView.GetDevToolsProtocolEventReceiver")
    HRESULT STDMETHODCALLTYPE Stop() override UNEXPECTED("WebView.Stop")
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                     EventRegistrationToken*) override
        UNEXPECTED("WebView.add_NewWindowRequested")
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_NewWindowRequested")
    HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*,
                                                       EventRegistrationToken*) override
        UNEXPECTED("WebView.add_DocumentTitleChanged")
    HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_DocumentTitleChanged")
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override UNEXPECTED("WebView.get_DocumentTitle")
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override
        UNEXPECTED("WebView.AddHostObjectToScript")
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override
        UNEXPECTED("WebView.RemoveHostObjectFromScript")
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override UNEXPECTED("WebView.OpenDevToolsWindow")
    HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
        ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*) override
        UNEXPECTED("WebView.add_ContainsFullScreenElementChanged")
    HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_ContainsFullScreenElementChanged")
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override
        UNEXPECTED("WebView.get_ContainsFullScreenElement")
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler*,
                                                       EventRegistrationToken*) override
        UNEXPECTED("WebView.add_WebResourceRequested")
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_WebResourceRequested")
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override
        UNEXPECTED("WebView.AddWebResourceRequestedFilter")
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override
        UNEXPECTED("WebView.RemoveWebResourceRequestedFilter")
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                                                       EventRegistrationToken*) override
        UNEXPECTED("WebView.add_WindowCloseRequested")
    HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override
        UNEXPECTED("WebView.remove_WindowCloseRequested")

private:
    // Private, so the object can only end through Release. A web view the controller has already
    // closed goes through close() again without effect.
    ~FakeWebView() override { close(); }

    // Used here only to ask for a repaint. The controller created the window and destroys it.
    HWND browserWindow_;
    // Both handlers are counted references and are null while none is registered, which
    // postWebMessage and completeLater check before calling them.
    ICoreWebView2WebMessageReceivedEventHandler* messageHandler_ = nullptr;
    ICoreWebView2NavigationCompletedEventHandler* navigationHandler_ = nullptr;
};

// Gives the shared address: the last one passed to Navigate, or "about:blank" after
// NavigateToString. The caller owns the returned copy and frees it.
HRESULT STDMETHODCALLTYPE FakeWebView::get_Source(LPWSTR* uri) {
    record("WebView.get_Source");
    *uri = taskMemoryCopy(pelluvia::wide(browserState.url));
    return S_OK;
}

class FakeController;
// The controller created last, for FakeWebView2PressKey. Like currentWebView it holds no
// reference, and is cleared by Close or by the destructor, whichever comes first.
FakeController* currentController = nullptr;

// Ties the browser window, its web view and the key handler together. The host receives it from
// the environment, takes the web view from it, places it with put_Bounds and ends it with Close.
// Close takes the window down and cuts the handlers off, while the memory lasts until the last
// reference is released.
class FakeController final : public Object<ICoreWebView2Controller> {
public:
    // The window has to exist before the web view, which keeps its handle for repaints. The
    // reference from new stays with the controller until its destructor.
    explicit FakeController(HWND parent) : browserWindow_(createBrowserWindow(parent)) {
        webView_ = new FakeWebView(browserWindow_);
        currentController = this;
    }

    // A key pressed in the page: the host's handler sees it first; true when it kept the key.
    std::optional<bool> pressKey(UINT key) {
        // No value means that no handler is registered, which is different from false, where the
        // host saw the key and left it to the browser.
        if (!keyHandler_) {
            return std::nullopt;
        }
        auto* args = new FakeKeyArgs(key);
        keyHandler_->Invoke(this, args);
        // Read before Release, which may free the object.
        const bool handled = args->handled();
        args->Release();
        return handled;
    }

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override UNEXPECTED("Controller.get_IsVisible")
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override UNEXPECTED("Controller.put_IsVisible")
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override UNEXPECTED("Controller.get_Bounds")
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        // The log keeps the four edges as the host gave them, whereas MoveWindow wants a position
        // and a size: edges 10,20,810,620 place the window at 10,20 with 800 by 600.
        record("Controller.put_Bounds " + std::to_string(bounds.left) + "," + std::to_string(bounds.top) + "," +
               std::to_string(bounds.right) + "," + std::to_string(bounds.bottom));
        MoveWindow(browserWindow_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
                   TRUE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override UNEXPECTED("Controller.get_ZoomFactor")
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override UNEXPECTED("Controller.put_ZoomFactor")
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                    EventRegistrationToken*) override
        UNEXPECTED("Controller.add_ZoomFactorChanged")
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override
        UNEXPECTED("Controller.remove_ZoomFactorChanged")
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override
        UNEXPECTED("Controller.SetBoundsAndZoomFactor")
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        // The reason is recorded as its number. The focus really moves to the child window, so a
        // test can also ask Windows where it is.
        record("Controller.MoveFocus " + std::to_string(reason));
        SetFocus(browserWindow_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                     EventRegistrationToken*) override
        UNEXPECTED("Controller.add_MoveFocusRequested")
    HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override
        UNEXPECTED("Controller.remove_MoveFocusRequested")
    HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override
        UNEXPECTED("Controller.add_GotFocus")
    HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override UNEXPECTED("Controller.remove_GotFocus")
    HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override
        UNEXPECTED("Controller.add_LostFocus")
    HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override
        UNEXPECTED("Controller.remove_LostFocus")
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                        EventRegistrationToken* token) override {
        record("Controller.add_AcceleratorKeyPressed");
        // One slot for the key handler, replaced in the same way as the web view's handlers.
        if (keyHandler_) {
            keyHandler_->Release();
        }
        keyHandler_ = handler;
        keyHandler_->AddRef();
        token->value = 3;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override
        UNEXPECTED("Controller.remove_AcceleratorKeyPressed")
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override UNEXPECTED("Controller.get_ParentWindow")
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override UNEXPECTED("Controller.put_ParentWindow")
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        record("Controller.NotifyParentWindowPositionChanged");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        // Each step checks whether it is still needed, so a second Close does no more than add its
        // line to the log. The web view is closed but not released, because get_CoreWebView2 still
        // uses the pointer; the destructor gives that reference back.
        record("Controller.Close");
        if (keyHandler_) {
            keyHandler_->Release();
            keyHandler_ = nullptr;
        }
        if (currentController == this) {
            currentController = nullptr;
        }
        if (webView_) {
            webView_->close();
        }
        // Windows destroys child windows along with their parent, so the browser window may
        // already be gone if the host destroyed its own window first.
        if (IsWindow(browserWindow_)) {
            DestroyWindow(browserWindow_);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webView) override {
        record("Controller.get_CoreWebView2");
        // The caller gets a reference of its own and has to release it; the controller keeps the
        // one it has.
        webView_->AddRef();
        *webView = webView_;
        return S_OK;
    }

private:
    // Runs when the last reference goes. If Close came before, the key handler is already null and
    // only the web view is left to release. The window is not touched here: it goes with Close or
    // with its parent.
    ~FakeController() override {
        if (currentController == this) {
            currentController = nullptr;
        }
        if (keyHandler_) {
            keyHandler_->Release();
        }
        webView_->Release();
    }

    HWND browserWindow_;
    FakeWebView* webView_;
    ICoreWebView2AcceleratorKeyPressedEventHandler* keyHandler_ = nullptr;
};

// Creates controllers for the host's window. A failure can show in three ways: an error from the
// call itself ("controller-start"), an error given to the handler later ("controller"), or no
// report at all ("never").
class FakeEnvironment final : public Object<ICoreWebView2Environment> {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        // The window handle is recorded in hexadecimal so that a test can compare it with the
        // host's own window.
        record("Environment.CreateCoreWebView2Controller parentWindow=" + hex(reinterpret_cast<uintptr_t>(parentWindow)));
        if (failsAt(L"controller-start")) {
            return failureCode();
        }
        // Success is returned but the handler is neither kept nor called, so the host has to
        // notice by itself that no controller arrives.
        if (failsAt(L"never")) {
            return S_OK;
        }
        handler->AddRef();
        // The controller and its child window are created only when the message is handled, so the
        // parent window must still exist then.
        later([handler, parentWindow] {
            if (failsAt(L"controller")) {
                handler->Invoke(failureCode(), nullptr);
            } else {
                auto* controller = new FakeController(parentWindow);
                handler->Invoke(S_OK, controller);
                // The handler has to take its own reference to keep the controller. Without one,
                // this Release ends it as soon as the handler returns.
                controller->Release();
            }
            handler->Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                        ICoreWebView2WebResourceResponse**) override
        UNEXPECTED("Environment.CreateWebResourceResponse")
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override
        UNEXPECTED("Environment.get_BrowserVersionString")
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                                             EventRegistrationToken*) override
        UNEXPECTED("Environment.add_NewBrowserVersionAvailable")
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override
        UNEXPECTED("Environment.remove_NewBrowserVersionAvailable")
};

// Shared by the loader's entry point and the runtime's, so both fail and succeed alike. "start"
// fails in the call itself and leaves the handler alone; "environment" returns success first and
// passes the error to the handler later, with a null environment.
HRESULT startEnvironment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (failsAt(L"start")) {
        return failureCode();
    }
    // Holds the handler until the queued work has run, as the host may release its own reference
    // once this call returns.
    handler->AddRef();
    later([handler] {
        if (failsAt(L"environment")) {
            handler->Invoke(failureCode(), nullptr);
        } else {
            auto* environment = new FakeEnvironment;
            handler->Invoke(S_OK, environment);
            environment->Release();
        }
        handler->Release();
    });
    return S_OK;
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(
    PCWSTR browserExecutableFolder, LPWSTR* versionInfo) {
    record("GetAvailableCoreWebView2BrowserVersionString browserExecutableFolder=" + text(browserExecutableFolder));
    // A result set here wins over FAKE_WEBVIEW2_VERSION: no version is given, and the hexadecimal
    // text is returned as the HRESULT. This is how a test plays a machine without the runtime, for
    // example with 80070002, file not found.
    const std::wstring result = environmentText(L"FAKE_WEBVIEW2_VERSION_RESULT");
    if (!result.empty()) {
        *versionInfo = nullptr;
        return static_cast<HRESULT>(std::wcstoul(result.c_str(), nullptr, 16));
    }
    const std::wstring version = environmentText(L"FAKE_WEBVIEW2_VERSION");
    *versionInfo = taskMemoryCopy(version.empty() ? L"120.0.2210.91" : version);
    return S_OK;
}

// The loader's way in. The folders and options go only to the log and do not change the answer; of
// the options, just their presence is recorded.
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    record("CreateCoreWebView2EnvironmentWithOptions browserExecutableFolder=" + text(browserExecutableFolder) +
           " userDataFolder=" + text(userDataFolder) + " environmentOptions=" + (environmentOptions ? "set" : "(null)"));
    return startEnvironment(handler);
}

// The way in for a host that loads the runtime's library itself. It logs under its own name, so a
// test can tell which of the two ways the host took, and then goes on exactly as the other one.
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    record("CreateWebViewEnvironmentWithOptionsInternal checkRunningInstance=" +
           std::to_string(checkRunningInstance) + " runtimeType=" + std::to_string(runtimeType) +
           " userDataFolder=" + text(userDataFolder) + " environmentOptions=" + (environmentOptions ? "set" : "(null)"));
    return startEnvironment(handler);
}

// For test programs: delivers `message` to the host's handler as if the page had posted it, as a
// text or (isText false) as another JSON value.
__declspec(dllexport) void FakeWebView2PostWebMessage(LPCWSTR message, BOOL isText) {
    // There is a web view from the time the controller is created until it is closed. Outside that
    // time the message is dropped with a line of its own, distinct from the one for a web view
    // without a message handler.
    if (currentWebView) {
        currentWebView->postWebMessage(message, isText);
    } else {
        record("FAKE no web view to post to");
    }
}

// For test programs: presses `virtualKey` in the page, with Ctrl held when `control` is true, and
// records whether the host kept the key from the browser.
__declspec(dllexport) void FakeWebView2PressKey(UINT virtualKey, BOOL control) {
    // Also the case after the host has closed its controller, since Close clears the pointer.
    if (!currentController) {
        record("FAKE no controller to press a key in");
        return;
    }
    // The thread's keyboard state is saved, changed for the one press and put back. The table
    // belongs to the calling thread, so this has to be called on the thread that runs the host's
    // handler, or GetKeyState there would not see the change.
    BYTE keys[256] = {};
    GetKeyboardState(keys);
    BYTE pressed[256];
    std::memcpy(pressed, keys, sizeof keys);
    // The high bit, 0x80, marks a key as down. Without `control` the entry is cleared, so a Ctrl
    // key really held during the test run does not alter the result.
    pressed[VK_CONTROL] = control ? 0x80 : 0;
    SetKeyboardState(pressed);
    // The handler runs inside this call, while the changed state is in force; only after it
    // returns is the saved state put back.
    const std::optional<bool> handled = currentController->pressKey(virtualKey);
    SetKeyboardState(keys);
    // The key appears as its decimal code: R with Ctrl gives "FAKE key 82 kept by the host" if the
    // handler marked it as handled, and the same line whether or not Ctrl was held.
    record("FAKE key " + std::to_string(virtualKey) +
           (handled ? (*handled ? " kept by the host" : " left to the browser") : " without a handler"));
}

}  // extern "C"

// The web-view window host on Linux: a GTK 3 window holding one WebKitGTK 4.1 browser. Both
// libraries are bound by name when first needed (gtk_library_posix), so a computer without them,
// or without a display, only finds the runtime "not installed".
//
// Where WebView2 behaviour has no direct WebKitGTK equivalent:
// - The page's texts reach the host through a script message handler named "external"
//   (window.webkit.messageHandlers.external), not through window.chrome.webview.
// - WebView2 sends every posted text back to the page as a web message, which a page can only
//   receive on window.chrome.webview. WebKitGTK has no such channel and pages here have no
//   window.chrome.webview to listen on, so the text is not sent back.
// - WebView2 makes its browser asynchronously: the user may close the window before it is
//   ready, and the first navigation waits until the runtime has taken the bridge script. Here the
//   window and its browser are made hidden and then shown, without the host running the main
//   loop (but see below), so no close can come during creation; and the bridge script is in the content manager
//   before the browser exists, so the first page gets it without waiting.
// - WebKitGTK starts the page's process only when the browser first needs it. A window made
//   ahead of time that is given time to get ready (getReadyUntil) runs an empty script in its
//   browser, hidden, which starts that process without a navigation (so nothing is added to the
//   history), and showing the window waits for the script to have run: once the caller
//   navigates, the process is ready. The main loop runs meanwhile; a close that comes then is
//   handled as on Windows, the window comes back closed.
// - The title bar is GTK's own (a header bar), so that the outer size, title bar included, is
//   the size asked for, with or without a window manager.
// - A failed load (the "load-failed" signal) is replaced by our page with the engine's means for
//   error pages (webkit_web_view_load_alternate_html), which stands in for the failed address. WebKitGTK
//   reports an HTTP error status as a page, not as a failed load, so that shows as the server sent it.
// - WebKitGTK has no reload keys of its own: F5 and Ctrl+R are handled on the window.
#include "webview/webview.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/text.h"
#include "desktop/gtk_library_posix.h"
#include "webview/webview_host.h"
#include "webview/window_icons.h"

namespace pelluvia {
namespace {

using namespace gtk;

// The name under which pages reach the host: window.webkit.messageHandlers.external.
constexpr const char* messageHandlerName = "external";

// The longest showing a window waits for the page's process that getReadyUntil started: long
// enough for a busy computer to start it; beyond it something went wrong, and the window is shown
// as if it had not been started early.
constexpr std::chrono::seconds pageProcessLimit{10};

// The browser's pointer to its GtkWebWindow, for the end of the script of getReadyUntil, which
// may come after the window has gone.
constexpr const char* windowKey = "pelluvia-window";

// Every document of the top frame gets this script before its own, as on Windows: it gives
// pages window.external.invoke(text), which posts the text to the host.
constexpr const char* bridgeScript =
    "window.external={invoke:s=>window.webkit.messageHandlers.external.postMessage(s)}";

// From GDK's keysyms and modifier mask, and WebKitGTK's network error codes.
constexpr unsigned GDK_KEY_F5 = 0xffc2;
constexpr unsigned GDK_KEY_R = 0x052;
constexpr unsigned GDK_KEY_r = 0x072;
constexpr unsigned GDK_CONTROL_MASK = 1u << 2;
constexpr int WEBKIT_NETWORK_ERROR_CANCELLED = 302;
constexpr int WEBKIT_LOAD_COMMITTED = 2;

// The public fields of a GError.
struct GErrorFields {
    uint32_t domain;  // a GQuark
    int code;
    char* message;
};

// The entries for our page in place of a failed load and for the reload keys, beyond those the
// desktop binding gives. They are bound from the WebKitGTK library already loaded, whose symbol
// search also covers GTK and GLib. Without them a window still works, only with the engine's own
// error page and without reload keys.
struct LoadEntries {
    void (*procWebkitWebViewReload)(GtkWidget* view);
    void (*procWebkitWebViewLoadAlternateHtml)(GtkWidget* view, const char* content, const char* contentUri,
                                               const char* baseUri);
    uint32_t (*procWebkitNetworkErrorQuark)();
    uint32_t (*procWebkitPolicyErrorQuark)();
    gboolean (*procGdkEventGetKeyval)(const void* event, unsigned* keyval);
    gboolean (*procGdkEventGetState)(const void* event, unsigned* state);
};

template <class Function>
bool bindEntry(void* library, const char* name, Function& entry) {
    entry = reinterpret_cast<Function>(dlsym(library, name));
    return entry != nullptr;
}

// Bound once; nothing when WebKitGTK is not loaded yet or lacks one of them.
const LoadEntries* loadEntries() {
    static const std::optional<LoadEntries> entries = []() -> std::optional<LoadEntries> {
        void* webkit = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!webkit) {
            return std::nullopt;
        }
        LoadEntries e{};
        const bool bound = bindEntry(webkit, "webkit_web_view_reload", e.procWebkitWebViewReload) &&
                           bindEntry(webkit, "webkit_web_view_load_alternate_html", e.procWebkitWebViewLoadAlternateHtml) &&
                           bindEntry(webkit, "webkit_network_error_quark", e.procWebkitNetworkErrorQuark) &&
                           bindEntry(webkit, "webkit_policy_error_quark", e.procWebkitPolicyErrorQuark) &&
                           bindEntry(webkit, "gdk_event_get_keyval", e.procGdkEventGetKeyval) &&
                           bindEntry(webkit, "gdk_event_get_state", e.procGdkEventGetState);
        dlclose(webkit);  // only drops the reference just taken: the library stays loaded
        return bound ? std::optional<LoadEntries>(e) : std::nullopt;
    }();
    return entries ? &*entries : nullptr;
}

template <class Function>
GCallback callback(Function function) {
    return reinterpret_cast<GCallback>(function);
}

class GtkWebWindow final : public WebWindow, public PreparedWebWindow {
public:
    GtkWebWindow(const GtkEntries& gtk, const WebKitEntries& webkit)
        : gtk_(gtk), webkit_(webkit), load_(loadEntries()) {}

    ~GtkWebWindow() override { destroy(); }

    // Makes the window and its browser without showing them. The browser's engine starts its
    // processes now; they talk to this one once the main loop runs.
    void make(const WebWindowSpec& spec);

    // Places the window (place), shows it and waits for the page's process getReadyUntil started.
    void show();

    void getReadyUntil(std::chrono::steady_clock::time_point deadline) override;

    void navigate(const std::string& url) override {
        cancelRetry();
        if (view_) {
            webkit_.procWebkitWebViewLoadUri(view_, url.c_str());
        }
    }

    void run() override {
        if (window_) {
            gtk_.procGtkMain();
        }
    }

    void destroy() override {
        if (window_) {
            gtk_.procGtkWidgetDestroy(window_);  // onDestroy forgets the window
        }
    }

private:
    void place();
    void setIcons();
    void setOuterSize(int width, int height);
    std::optional<ScreenRect> centredPlace() const;
    GtkWidget* makeBrowser(const WebWindowSpec& spec);
    void onMessage(WebKitJavascriptResult* result);
    void runPendingScripts();
    void runLoopUntil(std::chrono::steady_clock::time_point deadline, const bool& done);
    bool onFailedLoad(const char* failingUri, const GErrorFields* error);
    void showUnreachablePage(const std::string& url);
    void retry();
    void cancelRetry();
    void reload();

    static void onDestroy(GtkWidget*, GtkWebWindow* self);
    static gboolean onContextMenu(GtkWidget*, void*, void*, void*, GtkWebWindow* self);
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, GtkWebWindow* self);
    static gboolean onIdle(void* self);
    static gboolean onTimeUp(void* timeUp);
    static void onEmptyScriptRun(GObject* view, GAsyncResult*, void* gtk);
    static gboolean onLoadFailed(GtkWidget*, int, const char* failingUri, const GErrorFields* error,
                                 GtkWebWindow* self);
    static void onLoadChanged(GtkWidget*, int loadEvent, GtkWebWindow* self);
    static gboolean onRetryTime(void* self);
    static gboolean onKeyPress(GtkWidget*, const void* event, GtkWebWindow* self);

    const GtkEntries& gtk_;
    const WebKitEntries& webkit_;
    const LoadEntries* load_;
    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
    bool developerMode_ = false;
    unsigned outerWidth_ = 0;
    unsigned outerHeight_ = 0;
    bool centerOnScreen_ = true;
    int frameLeft_ = 0;  // the width of the frame GTK draws around the window
    bool placed_ = false;
    std::deque<std::string> pendingScripts_;
    unsigned idleSource_ = 0;
    bool pageProcessAsked_ = false;  // getReadyUntil ran its empty script
    bool pageProcessReady_ = false;  // the script has run (or failed), or the window has gone
    // While our page stands in for an address that could not be reached: that address, and the
    // timer that loads it again.
    std::string unreachableUrl_;
    unsigned retryTimer_ = 0;
    bool unreachablePageLoading_ = false;  // our page is being loaded; its commit is not the application's
};

void GtkWebWindow::make(const WebWindowSpec& spec) {
    developerMode_ = spec.developerMode;
    outerWidth_ = spec.outerWidth;
    outerHeight_ = spec.outerHeight;
    centerOnScreen_ = spec.centerOnScreen;
    window_ = gtk_.procGtkWindowNew(GTK_WINDOW_TOPLEVEL);
    gtk_.procGSignalConnectData(window_, "destroy", callback(onDestroy), this, nullptr, 0);
    if (load_) {
        gtk_.procGSignalConnectData(window_, "key-press-event", callback(onKeyPress), this, nullptr, 0);
    }
    gtk_.procGtkWindowSetTitle(window_, spec.windowTitle.c_str());

    GtkWidget* titleBar = gtk_.procGtkHeaderBarNew();
    gtk_.procGtkHeaderBarSetTitle(titleBar, spec.windowTitle.c_str());
    gtk_.procGtkHeaderBarSetShowCloseButton(titleBar, 1);
    gtk_.procGtkWindowSetTitlebar(window_, titleBar);
    gtk_.procGtkWidgetShow(titleBar);

    setIcons();
    view_ = makeBrowser(spec);
    gtk_.procGtkContainerAdd(window_, view_);
    gtk_.procGtkWidgetShow(view_);
}

void GtkWebWindow::show() {
    place();
    gtk_.procGtkWidgetShow(window_);
    if (pageProcessAsked_) {
        runLoopUntil(std::chrono::steady_clock::now() + pageProcessLimit, pageProcessReady_);
    }
}

// Sizes and places the window on the primary monitor, without showing it: once.
void GtkWebWindow::place() {
    if (placed_) {
        return;
    }
    placed_ = true;
    const std::optional<ScreenRect> place = centerOnScreen_ ? centredPlace() : std::nullopt;
    if (place) {
        setOuterSize(place->width, place->height);
        // GTK places the window inside its frame: the frame's corner lands one frame width up and left.
        gtk_.procGtkWindowMove(window_, place->x + frameLeft_, place->y + frameLeft_);
    } else {
        setOuterSize(static_cast<int>(outerWidth_), static_cast<int>(outerHeight_));
    }
}

// The first call runs an empty script, for which the engine starts the page's process, and
// places the window, still hidden; every call runs the main loop, where the engine's messages are
// handled.
void GtkWebWindow::getReadyUntil(std::chrono::steady_clock::time_point deadline) {
    if (view_ && !pageProcessAsked_) {
        pageProcessAsked_ = true;
        gtk_.procGObjectSetData(view_, windowKey, this);
        webkit_.procWebkitWebViewEvaluateJavascript(view_, "", -1, nullptr, nullptr, nullptr, onEmptyScriptRun,
                                                    const_cast<GtkEntries*>(&gtk_));
        place();  // while the page's process starts
    }
    const bool never = false;
    runLoopUntil(deadline, never);
}

// Runs the main loop until `deadline`, or until `done` turns true, whichever comes first.
void GtkWebWindow::runLoopUntil(std::chrono::steady_clock::time_point deadline, const bool& done) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return;
    }
    bool timeUp = false;
    const unsigned timer = gtk_.procGTimeoutAdd(static_cast<unsigned>(left.count()), onTimeUp, &timeUp);
    while (!timeUp && !done) {
        gtk_.procGtkMainIteration();
    }
    if (!timeUp) {
        gtk_.procGSourceRemove(timer);
    }
}

// GTK sizes the window's content; the title bar and the frame GTK draws around it come on top.
// Realising the window shows how much they take, so the content can be given what is left.
void GtkWebWindow::setOuterSize(int width, int height) {
    gtk_.procGtkWindowSetDefaultSize(window_, width, height);
    gtk_.procGtkWidgetRealize(window_);
    int contentWidth = 0;
    int contentHeight = 0;
    gtk_.procGtkWindowGetSize(window_, &contentWidth, &contentHeight);
    GdkWindow* outer = gtk_.procGtkWidgetGetWindow(window_);
    const int extraWidth = gtk_.procGdkWindowGetWidth(outer) - contentWidth;
    const int extraHeight = gtk_.procGdkWindowGetHeight(outer) - contentHeight;
    frameLeft_ = extraWidth / 2;  // the frame is as wide on every side
    gtk_.procGtkWindowResize(window_, std::max(1, width - extraWidth), std::max(1, height - extraHeight));
}

// The product's icon in all its sizes; the desktop picks the one it shows.
void GtkWebWindow::setIcons() {
    GList* icons = nullptr;
    std::vector<GdkPixbufLoader*> loaders;
    for (const std::span<const unsigned char> png : windowIconPngs()) {
        GdkPixbufLoader* loader = gtk_.procGdkPixbufLoaderNew();
        const bool read = gtk_.procGdkPixbufLoaderWrite(loader, png.data(), png.size(), nullptr) &&
                          gtk_.procGdkPixbufLoaderClose(loader, nullptr);
        GdkPixbuf* image = read ? gtk_.procGdkPixbufLoaderGetPixbuf(loader) : nullptr;
        if (image) {
            icons = gtk_.procGListAppend(icons, image);
        }
        loaders.push_back(loader);
    }
    gtk_.procGtkWindowSetIconList(window_, icons);  // takes references of its own
    gtk_.procGListFree(icons);
    for (GdkPixbufLoader* loader : loaders) {
        gtk_.procGObjectUnref(loader);  // and with it the image it made
    }
}

// The window's outer rectangle centred on the primary monitor (the first one when the display
// names none as primary) and fitted into its work area; nothing without a monitor.
std::optional<ScreenRect> GtkWebWindow::centredPlace() const {
    GdkDisplay* display = gtk_.procGdkDisplayGetDefault();
    GdkMonitor* monitor = gtk_.procGdkDisplayGetPrimaryMonitor(display);
    if (!monitor) {
        monitor = gtk_.procGdkDisplayGetMonitor(display, 0);
    }
    if (!monitor) {
        return std::nullopt;
    }
    GdkRectangle screen{};
    gtk_.procGdkMonitorGetGeometry(monitor, &screen);
    GdkRectangle work{};
    gtk_.procGdkMonitorGetWorkarea(monitor, &work);
    return placeCentredWindow({screen.x, screen.y, screen.width, screen.height},
                              {work.x, work.y, work.width, work.height}, outerWidth_, outerHeight_);
}

GtkWidget* GtkWebWindow::makeBrowser(const WebWindowSpec& spec) {
    // Cookies, storage and caches in the user-data folder, which the engine creates as needed.
    const std::string cacheDir = spec.userDataDir + "/cache";
    WebKitWebsiteDataManager* data =
        spec.userDataDir.empty()
            ? webkit_.procWebkitWebsiteDataManagerNew(nullptr)
            : webkit_.procWebkitWebsiteDataManagerNew("base-data-directory", spec.userDataDir.c_str(),
                                                      "base-cache-directory", cacheDir.c_str(), nullptr);
    if (!spec.userDataDir.empty()) {
        // Without this the engine keeps cookies in memory only.
        const std::string cookies = spec.userDataDir + "/cookies.sqlite";
        webkit_.procWebkitCookieManagerSetPersistentStorage(webkit_.procWebkitWebsiteDataManagerGetCookieManager(data),
                                                            cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    WebKitWebContext* context = webkit_.procWebkitWebContextNewWithWebsiteDataManager(data);

    WebKitUserContentManager* content = webkit_.procWebkitUserContentManagerNew();
    WebKitUserScript* bridge = webkit_.procWebkitUserScriptNew(bridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                               nullptr);
    webkit_.procWebkitUserContentManagerAddScript(content, bridge);
    webkit_.procWebkitUserScriptUnref(bridge);
    // A fresh content manager has no handler of that name yet, so registering cannot fail.
    webkit_.procWebkitUserContentManagerRegisterScriptMessageHandler(content, messageHandlerName);
    const std::string messageSignal = std::string("script-message-received::") + messageHandlerName;
    gtk_.procGSignalConnectData(content, messageSignal.c_str(), callback(onScriptMessage), this, nullptr, 0);

    auto* view = static_cast<GtkWidget*>(gtk_.procGObjectNew(webkit_.procWebkitWebViewGetType(), "web-context",
                                                             context, "user-content-manager", content, nullptr));
    // The browser holds its own references from here on.
    gtk_.procGObjectUnref(content);
    gtk_.procGObjectUnref(context);
    gtk_.procGObjectUnref(data);

    // Developer mode off: no inspector, and no context menu (the handler declines every menu).
    webkit_.procWebkitSettingsSetEnableDeveloperExtras(webkit_.procWebkitWebViewGetSettings(view), spec.developerMode);
    gtk_.procGSignalConnectData(view, "context-menu", callback(onContextMenu), this, nullptr, 0);
    if (load_) {
        gtk_.procGSignalConnectData(view, "load-failed", callback(onLoadFailed), this, nullptr, 0);
        gtk_.procGSignalConnectData(view, "load-changed", callback(onLoadChanged), this, nullptr, 0);
    }
    return view;
}

// A page posted a text: answer it as a call, through the main loop, or report it.
void GtkWebWindow::onMessage(WebKitJavascriptResult* result) {
    JSCValue* value = webkit_.procWebkitJavascriptResultGetJsValue(result);
    if (!value || !webkit_.procJscValueIsString(value)) {
        writeHostLine("invalid RPC message: the web message is not a text");
        return;
    }
    char* received = webkit_.procJscValueToString(value);
    const std::string text = received ? received : "";
    gtk_.procGFree(received);

    const Result<RpcCall> call = parseRpcCall(text);
    if (!call) {
        writeHostLine(format("invalid RPC message: %v", call.error()));
        return;
    }
    pendingScripts_.push_back(rpcAnswerScript(call->id));
    if (idleSource_ == 0) {
        idleSource_ = gtk_.procGIdleAdd(onIdle, this);
    }
}

void GtkWebWindow::runPendingScripts() {
    idleSource_ = 0;
    while (!pendingScripts_.empty()) {
        const std::string script = pendingScripts_.front();
        pendingScripts_.pop_front();
        if (view_) {
            webkit_.procWebkitWebViewEvaluateJavascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr);
        }
    }
}

// A load failed. One that was cancelled (another load took its place) or stopped by the engine's
// own rules (a download) leaves the page as it is; any other means the address could not be
// reached, and our page takes the engine's place. True: handled, the engine shows nothing of its own.
bool GtkWebWindow::onFailedLoad(const char* failingUri, const GErrorFields* error) {
    if (!view_ || !failingUri || !error) {
        return false;
    }
    const bool cancelled =
        error->domain == load_->procWebkitNetworkErrorQuark() && error->code == WEBKIT_NETWORK_ERROR_CANCELLED;
    if (cancelled || error->domain == load_->procWebkitPolicyErrorQuark()) {
        return false;
    }
    showUnreachablePage(failingUri);
    return true;
}

// Shows our page in place of `url` (a reload of it loads `url`) and loads `url` again later.
void GtkWebWindow::showUnreachablePage(const std::string& url) {
    cancelRetry();
    unreachableUrl_ = url;
    unreachablePageLoading_ = true;
    load_->procWebkitWebViewLoadAlternateHtml(view_, unreachablePageHtml(url, unreachableNote()).c_str(), url.c_str(), nullptr);
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(unreachableRetryInterval);
    retryTimer_ = gtk_.procGTimeoutAdd(static_cast<unsigned>(interval.count()), onRetryTime, this);
}

// Loads the address our page stands in for: it fails again (and our page comes back), or the
// application shows.
void GtkWebWindow::retry() {
    cancelRetry();
    if (view_ && !unreachableUrl_.empty()) {
        webkit_.procWebkitWebViewLoadUri(view_, unreachableUrl_.c_str());
    }
}

void GtkWebWindow::cancelRetry() {
    if (retryTimer_ != 0) {
        gtk_.procGSourceRemove(retryTimer_);
        retryTimer_ = 0;
    }
}

// F5 or Ctrl+R: our page loads the application at once; any other page is loaded again.
void GtkWebWindow::reload() {
    if (!view_) {
        return;
    }
    if (!unreachableUrl_.empty()) {
        retry();
    } else {
        load_->procWebkitWebViewReload(view_);
    }
}

gboolean GtkWebWindow::onLoadFailed(GtkWidget*, int, const char* failingUri, const GErrorFields* error,
                                    GtkWebWindow* self) {
    return self->onFailedLoad(failingUri, error) ? 1 : 0;
}

// A page other than ours has come: the application (or whatever the page led to) answers again.
void GtkWebWindow::onLoadChanged(GtkWidget*, int loadEvent, GtkWebWindow* self) {
    if (loadEvent != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    if (self->unreachablePageLoading_) {
        self->unreachablePageLoading_ = false;
    } else {
        self->unreachableUrl_.clear();
    }
}

gboolean GtkWebWindow::onRetryTime(void* self) {
    auto* window = static_cast<GtkWebWindow*>(self);
    window->retryTimer_ = 0;  // a source that returns false is removed by GLib
    window->retry();
    return 0;
}

gboolean GtkWebWindow::onKeyPress(GtkWidget*, const void* event, GtkWebWindow* self) {
    unsigned key = 0;
    unsigned state = 0;
    if (!self->load_->procGdkEventGetKeyval(event, &key) || !self->load_->procGdkEventGetState(event, &state)) {
        return 0;
    }
    const bool control = (state & GDK_CONTROL_MASK) != 0;
    if (key == GDK_KEY_F5 || (control && (key == GDK_KEY_r || key == GDK_KEY_R))) {
        self->reload();
        return 1;  // handled: the page does not get the key
    }
    return 0;
}

// The window went (closed by the user, or destroyed by the program): forget it and its browser,
// and end the main loop when one runs.
void GtkWebWindow::onDestroy(GtkWidget*, GtkWebWindow* self) {
    if (self->view_) {
        self->gtk_.procGObjectSetData(self->view_, windowKey, nullptr);
    }
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->pageProcessReady_ = true;  // nothing left to wait for
    self->pendingScripts_.clear();
    self->cancelRetry();
    if (self->idleSource_ != 0) {
        self->gtk_.procGSourceRemove(self->idleSource_);
        self->idleSource_ = 0;
    }
    if (self->gtk_.procGtkMainLevel() > 0) {
        self->gtk_.procGtkMainQuit();
    }
}

gboolean GtkWebWindow::onContextMenu(GtkWidget*, void*, void*, void*, GtkWebWindow* self) {
    return self->developerMode_ ? 0 : 1;  // true: handled, so no menu is shown
}

void GtkWebWindow::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, GtkWebWindow* self) {
    self->onMessage(result);
}

gboolean GtkWebWindow::onIdle(void* self) {
    static_cast<GtkWebWindow*>(self)->runPendingScripts();
    return 0;  // once
}

gboolean GtkWebWindow::onTimeUp(void* timeUp) {
    *static_cast<bool*>(timeUp) = true;
    return 0;  // once
}

// The result does not matter, only that the engine is done with the script. The browser holds
// its window's pointer for as long as that window has not gone.
void GtkWebWindow::onEmptyScriptRun(GObject* view, GAsyncResult*, void* gtk) {
    auto* self = static_cast<GtkWebWindow*>(static_cast<const GtkEntries*>(gtk)->procGObjectGetData(view, windowKey));
    if (self) {
        self->pageProcessReady_ = true;
    }
}

// Set once by setDisplayLostHandler; run on the main thread by Xlib.
std::function<void()> displayLostHandler;

// Xlib's handler for a lost connection. Xlib ends the process when it returns (GDK's own handler
// ends it at once), so the launcher's handler ends it itself.
int onDisplayConnectionLost(void*) {
    displayLostHandler();
    _exit(1);
}

// Puts onDisplayConnectionLost in place of GDK's handler: only once GDK has opened its display,
// which sets its own; and only for an X display, whose library GDK has loaded by then.
void installDisplayLostHandler() {
    using IoErrorHandler = int (*)(void*);
    using SetIoErrorHandler = IoErrorHandler (*)(IoErrorHandler);
    if (!displayLostHandler) {
        return;
    }
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!x11) {
        return;
    }
    auto procXSetIOErrorHandler = reinterpret_cast<SetIoErrorHandler>(dlsym(x11, "XSetIOErrorHandler"));
    if (procXSetIOErrorHandler) {
        procXSetIOErrorHandler(onDisplayConnectionLost);
    }
}

}  // namespace

void setDisplayLostHandler(std::function<void()> handler) {
    displayLostHandler = std::move(handler);
    installDisplayLostHandler();
}

Result<std::string> webviewRuntimeVersion() {
    if (!gtkWithDisplay()) {
        return std::string();  // nowhere to show a window, or no GTK
    }
    const Result<const WebKitEntries*> webkit = webkitEntries();
    if (!webkit) {
        return std::string();  // not installed
    }
    return format("%s.%s.%s", std::to_string((*webkit)->procWebkitGetMajorVersion()),
                  std::to_string((*webkit)->procWebkitGetMinorVersion()),
                  std::to_string((*webkit)->procWebkitGetMicroVersion()));
}

std::unique_ptr<PreparedWebWindow> prepareWebWindow(const WebWindowSpec& spec) {
    const Result<const GtkEntries*> gtk = gtkWithDisplay();
    if (!gtk) {
        return std::make_unique<FailedWebWindow>(format("Error opening the window: %v", gtk.error()));
    }
    const Result<const WebKitEntries*> webkit = webkitEntries();
    if (!webkit) {
        return std::make_unique<FailedWebWindow>(format("Error loading WebKitGTK: %v", webkit.error()));
    }
    auto window = std::make_unique<GtkWebWindow>(**gtk, **webkit);
    installDisplayLostHandler();
    window->make(spec);
    return window;
}

std::unique_ptr<WebWindow> showWebWindow(std::unique_ptr<PreparedWebWindow> prepared) {
    if (const auto* failed = dynamic_cast<const FailedWebWindow*>(prepared.get())) {
        writeHostLine(failed->failure);
        return nullptr;
    }
    std::unique_ptr<GtkWebWindow> window(static_cast<GtkWebWindow*>(prepared.release()));
    window->show();
    return window;
}

}  // namespace pelluvia

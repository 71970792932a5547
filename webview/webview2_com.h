// Our own declarations of the WebView2 COM interfaces that the web-view host uses or implements,
// and of the loader's entry points.
//
// A COM interface is a table of function pointers, so what matters here is the order of the
// methods: each interface lists every method of the published definition in its slot, also the
// ones the host never calls, with their parameter types (event handler interfaces we never touch
// are declared without a body, enums we never pass are 32-bit enums without values). Slots 0 to 2
// are IUnknown's QueryInterface, AddRef and Release. The comment above each interface lists its
// own methods in slot order, for checking against the published interface definition.
// Interfaces never change once shipped (newer features come as new interfaces), so these hold for
// every WebView2 runtime.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oaidl.h>
#include <objidl.h>

#include <cstdint>

#include <eventtoken.h>  // EventRegistrationToken: one 64-bit value, taken by pointer by add_*, by value by remove_*

namespace pelluvia::webview2 {

// Enums of the interfaces are 32-bit. Only the values the host passes are named.
enum COREWEBVIEW2_MOVE_FOCUS_REASON : int32_t {
    // These values cross the binary interface in MoveFocus, so the numbers matter and not just the
    // names. NEXT and PREVIOUS are for focus arriving by Tab or Shift+Tab, so that the page can
    // start at its first or last element.
    COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
    COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT = 1,
    COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS = 2,
};
// The fixed underlying type makes an enum without enumerators a complete four-byte type that can
// hold any 32-bit value, which is what keeps the parameter list of CapturePreview right.
enum COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT : int32_t {};
// The host reads it as a number: isUnreachableWebErrorStatus (webview_host.h) names the values.
enum COREWEBVIEW2_WEB_ERROR_STATUS : int32_t {};
// Windows reports a key pressed together with Alt, and F10, as a system key. A handler that looks
// for such a shortcut has to accept SYSTEM_KEY_DOWN, not KEY_DOWN alone.
enum COREWEBVIEW2_KEY_EVENT_KIND : int32_t {
    COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN = 0,
    COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP = 1,
    COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN = 2,
    COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP = 3,
};

// What the system said about a key, as ICoreWebView2AcceleratorKeyPressedEventArgs gives it.
struct COREWEBVIEW2_PHYSICAL_KEY_STATUS {
    // The runtime writes this struct through a pointer, so the order and width of the fields are
    // part of the binary contract: six fields of four bytes, 24 in all. A one-byte bool in place
    // of a BOOL would shift or garble what follows.
    UINT32 RepeatCount;
    UINT32 ScanCode;
    BOOL IsExtendedKey;
    // The "menu key" is the Windows name for Alt.
    BOOL IsMenuKeyDown;
    // TRUE when the key was already down before this event, as with auto-repeat. A shortcut that
    // should act once per press can test it and ignore the repeats.
    BOOL WasKeyDown;
    BOOL IsKeyReleased;
};
// Passed by value in the two web resource filter slots, so its size has to be right although no
// value is named.
enum COREWEBVIEW2_WEB_RESOURCE_CONTEXT : int32_t {};

// Interfaces that only appear as parameter types of slots the host does not call.
struct ICoreWebView2EnvironmentOptions;
// An incomplete type is enough here, since a pointer to a struct has the same size whatever the
// struct holds. Before the host can call methods on one of these, or implement it, the type needs
// its full method list.
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2NewBrowserVersionAvailableEventHandler;
struct ICoreWebView2ZoomFactorChangedEventHandler;
struct ICoreWebView2MoveFocusRequestedEventHandler;
struct ICoreWebView2FocusChangedEventHandler;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2ContentLoadingEventHandler;
struct ICoreWebView2SourceChangedEventHandler;
struct ICoreWebView2HistoryChangedEventHandler;
struct ICoreWebView2ScriptDialogOpeningEventHandler;
struct ICoreWebView2PermissionRequestedEventHandler;
struct ICoreWebView2ProcessFailedEventHandler;
struct ICoreWebView2ExecuteScriptCompletedHandler;
struct ICoreWebView2CapturePreviewCompletedHandler;
struct ICoreWebView2CallDevToolsProtocolMethodCompletedHandler;
struct ICoreWebView2DevToolsProtocolEventReceiver;
struct ICoreWebView2NewWindowRequestedEventHandler;
struct ICoreWebView2DocumentTitleChangedEventHandler;
struct ICoreWebView2ContainsFullScreenElementChangedEventHandler;
struct ICoreWebView2WebResourceRequestedEventHandler;
struct ICoreWebView2WindowCloseRequestedEventHandler;

// Declared ahead because the handler interfaces below take pointers to these types before their
// definitions come; ICoreWebView2 itself is defined last.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2AcceleratorKeyPressedEventArgs;

// Handlers the host implements. Each has one method of its own, slot 3: Invoke.

// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
//   3 Invoke(HRESULT errorCode, ICoreWebView2Environment* createdEnvironment)
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
    // ComObject compares requested ids with this member under the name iid, so an interface used
    // with that template must have it. A wrong digit would still compile, but QueryInterface would
    // then answer E_NOINTERFACE to a caller asking for the real id.
    static constexpr IID iid = {0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
    // Check errorCode before using the pointer. By the COM rule for input parameters the
    // environment is only lent for the call: an implementation that keeps it must AddRef it and
    // Release it later.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* createdEnvironment) = 0;
};

// ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
//   3 Invoke(HRESULT errorCode, ICoreWebView2Controller* createdController)
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
    static constexpr IID iid = {0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
    // The controller stands for the browser's place in the window, and the browser proper is
    // fetched from it with get_CoreWebView2. It too is only lent for the call, and one that is not
    // kept with AddRef can be gone afterwards.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* createdController) = 0;
};

// ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler
//   3 Invoke(HRESULT errorCode, LPCWSTR id)
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : public IUnknown {
    static constexpr IID iid = {0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};
    // The id names the registered script and is what RemoveScriptToExecuteOnDocumentCreated takes.
    // The text belongs to the caller, so copy it if it is needed after Invoke returns.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};

// ICoreWebView2WebMessageReceivedEventHandler
//   3 Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args)
struct ICoreWebView2WebMessageReceivedEventHandler : public IUnknown {
    static constexpr IID iid = {0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
    // The posted message is not a parameter; it has to be read from args, as a string or as JSON.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// ICoreWebView2NavigationCompletedEventHandler
//   3 Invoke(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args)
struct ICoreWebView2NavigationCompletedEventHandler : public IUnknown {
    static constexpr IID iid = {0xD33A35BF, 0x1C49, 0x4F98, {0x93, 0xAB, 0x00, 0x6E, 0x05, 0x33, 0xFE, 0x1C}};
    // Called for failed navigations as well as successful ones, so an implementation must ask args
    // which it was before treating the page as loaded.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

// ICoreWebView2AcceleratorKeyPressedEventHandler
//   3 Invoke(ICoreWebView2Controller* sender, ICoreWebView2AcceleratorKeyPressedEventArgs* args)
struct ICoreWebView2AcceleratorKeyPressedEventHandler : public IUnknown {
    static constexpr IID iid = {0xB29C7E28, 0xFA79, 0x41A8, {0x8E, 0x44, 0x65, 0x81, 0x1C, 0x76, 0xDC, 0xB2}};
    // The sender is the controller and not the view, because key events are registered on the
    // controller (slot 19 there).
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2Controller* sender,
                                             ICoreWebView2AcceleratorKeyPressedEventArgs* args) = 0;
};

// ICoreWebView2NavigationCompletedEventArgs
//   3 get_IsSuccess   4 get_WebErrorStatus   5 get_NavigationId
struct ICoreWebView2NavigationCompletedEventArgs : public IUnknown {
    static constexpr IID iid = {0x30D68B7D, 0x20D9, 0x4752, {0xA9, 0xCA, 0xEC, 0x84, 0x48, 0xFB, 0xB5, 0xC1}};
    // Two results must be kept apart: the returned HRESULT says whether the value could be read,
    // and the BOOL says whether the navigation worked. A failed navigation still gives S_OK here.
    virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* isSuccess) = 0;
    // Cast to int, this is the number isUnreachableWebErrorStatus judges: 12, a refused
    // connection, gives true there.
    virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* webErrorStatus) = 0;
    // Ties a completion to its own start. When a new navigation replaces one still under way, the
    // older one completes too, as a failure, and without the id it could be taken for the newer.
    virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;
};

// ICoreWebView2AcceleratorKeyPressedEventArgs
//   3 get_KeyEventKind        4 get_VirtualKey   5 get_KeyEventLParam
//   6 get_PhysicalKeyStatus   7 get_Handled      8 put_Handled
struct ICoreWebView2AcceleratorKeyPressedEventArgs : public IUnknown {
    static constexpr IID iid = {0x9F760F8A, 0xFB79, 0x42BE, {0x99, 0x90, 0x7B, 0x56, 0x90, 0x0F, 0xA9, 0xC7}};
    // Releases are reported as well as presses, so a shortcut handler that does not look at the
    // kind may act twice for one keystroke.
    virtual HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* keyEventKind) = 0;
    // Gives the key alone, without its modifiers: Ctrl+R and R both read as 'R'. Whether Ctrl or
    // Shift is down has to be asked separately, for instance with GetKeyState.
    virtual HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* virtualKey) = 0;
    // The packed lParam of the Windows key message; get_PhysicalKeyStatus gives the same facts
    // already split into fields.
    virtual HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* lParam) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* physicalKeyStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
    // TRUE keeps the key from the browser (its own shortcuts) and from the page.
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

// ICoreWebView2Environment
//   3 CreateCoreWebView2Controller     4 CreateWebResourceResponse     5 get_BrowserVersionString
//   6 add_NewBrowserVersionAvailable   7 remove_NewBrowserVersionAvailable
struct ICoreWebView2Environment : public IUnknown {
    static constexpr IID iid = {0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
    // Asynchronous: the return value only says whether the creation was started, and the
    // controller or the error arrives later in the handler. The calling thread must keep running a
    // message loop, or the handler is never called.
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
    // Held for its slot. Were it dropped, get_BrowserVersionString would move from slot 5 to 4 and
    // a call to it would run this method with the wrong arguments.
    virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase,
                                                                LPCWSTR headers,
                                                                ICoreWebView2WebResourceResponse** response) = 0;
    // Text handed out through LPWSTR* is allocated with CoTaskMemAlloc and must be freed by the
    // caller with CoTaskMemFree. The same goes for the other getters below that return text this
    // way.
    virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* versionInfo) = 0;
    // The pattern of the event pairs: add_ fills in a token, and that token is the only way to
    // name the registration again in the matching remove_. A caller that means to unregister has
    // to store it.
    virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
        ICoreWebView2NewBrowserVersionAvailableEventHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) = 0;
};

// ICoreWebView2Controller
//   3 get_IsVisible                4 put_IsVisible                 5 get_Bounds
//   6 put_Bounds                   7 get_ZoomFactor                8 put_ZoomFactor
//   9 add_ZoomFactorChanged       10 remove_ZoomFactorChanged     11 SetBoundsAndZoomFactor
//  12 MoveFocus                   13 add_MoveFocusRequested       14 remove_MoveFocusRequested
//  15 add_GotFocus                16 remove_GotFocus              17 add_LostFocus
//  18 remove_LostFocus            19 add_AcceleratorKeyPressed    20 remove_AcceleratorKeyPressed
//  21 get_ParentWindow            22 put_ParentWindow             23 NotifyParentWindowPositionChanged
//  24 Close                       25 get_CoreWebView2
struct ICoreWebView2Controller : public IUnknown {
    static constexpr IID iid = {0x4D00C0D1, 0x9434, 0x4EB6, {0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F}};
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) = 0;
    // Separate from the visibility of the parent window: hiding or minimising the parent does not
    // tell the browser. Passing FALSE lets it save work while nothing can be seen, and TRUE must
    // follow before it is shown again.
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
    // A RECT holds edges, not a size: an area of 800 by 600 at the parent's corner is {0, 0, 800,
    // 600}. The browser does not follow the parent's size by itself, so this has to be called
    // again whenever the client area changes.
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;  // by value, relative to the parent window
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoomFactor) = 0;
    // A factor, not a percentage: 1.0 is normal size and 1.5 is 150 %.
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoomFactor) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                                                            EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
    // Sets both values in one step, so the page is not laid out once with the new size and the old
    // zoom.
    virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoomFactor) = 0;
    // Keyboard focus on the parent window does not reach the page by itself. A host passes it on
    // with this call, typically when the parent receives the focus.
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;
    // Gaining and losing focus share one handler type, and nothing in the type tells the two
    // apart. Use a separate object for each, or one that knows what it was registered for.
    virtual HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler* handler,
                                                   EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler* handler,
                                                    EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;
    // By COM's rules the runtime takes its own reference to the handler while it is registered, so
    // the creator may Release its own right after this call succeeds.
    virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                                EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parentWindow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parentWindow) = 0;
    // Needed when the parent moves without changing size: the bounds are relative to it and stay
    // the same, yet things the browser places in screen coordinates, such as popups, have to
    // follow.
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    // Shuts the browser down. Calls on the controller or its view fail afterwards, so anything
    // still needed from them must be read first.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    // The pointer handed out carries a reference of its own, which the caller must Release, as
    // with any COM output parameter.
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;
};

// ICoreWebView2Settings
//   3 get_IsScriptEnabled                 4 put_IsScriptEnabled
//   5 get_IsWebMessageEnabled             6 put_IsWebMessageEnabled
//   7 get_AreDefaultScriptDialogsEnabled  8 put_AreDefaultScriptDialogsEnabled
//   9 get_IsStatusBarEnabled             10 put_IsStatusBarEnabled
//  11 get_AreDevToolsEnabled             12 put_AreDevToolsEnabled
//  13 get_AreDefaultContextMenusEnabled  14 put_AreDefaultContextMenusEnabled
//  15 get_AreHostObjectsAllowed          16 put_AreHostObjectsAllowed
//  17 get_IsZoomControlEnabled           18 put_IsZoomControlEnabled
//  19 get_IsBuiltInErrorPageEnabled      20 put_IsBuiltInErrorPageEnabled
struct ICoreWebView2Settings : public IUnknown {
    static constexpr IID iid = {0xE562E4F0, 0xD7FA, 0x43AC, {0x8D, 0x71, 0xC0, 0x51, 0x50, 0x49, 0x9F, 0x00}};
    // Getters sit in odd slots and their setters in the even slot after, so pair k, counted from
    // 0, is at 3+2k and 4+2k: zoom control, k = 7, is at 17 and 18. A setter takes the BOOL by
    // value and a getter takes a pointer, so calling the wrong one of a pair would corrupt the
    // argument.
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* isScriptEnabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL isScriptEnabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* isWebMessageEnabled) = 0;
    // Must stay TRUE for a host that listens with add_WebMessageReceived; when it is off, messages
    // posted by the page do not arrive.
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL isWebMessageEnabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* areDefaultScriptDialogsEnabled) = 0;
    // With FALSE, alert, confirm and prompt show no dialog of the browser's and raise
    // ScriptDialogOpening instead, where the host can answer them.
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL areDefaultScriptDialogsEnabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* isStatusBarEnabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL isStatusBarEnabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* areDevToolsEnabled) = 0;
    // Governs how the user reaches the developer tools, through the context menu or the keyboard.
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL areDevToolsEnabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* allowed) = 0;
    // Gates the objects offered with AddHostObjectToScript; with FALSE the page cannot reach them.
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* enabled) = 0;
    // Concerns zooming by the user, with Ctrl and the wheel or keys. The host can still set a
    // factor through the controller.
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* enabled) = 0;
    // With FALSE a failed navigation leaves a blank page where the browser's own error page would
    // be, which leaves room for a page of the host's, such as the one unreachablePageHtml builds.
    virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) = 0;
};

// ICoreWebView2WebMessageReceivedEventArgs
//   3 get_Source   4 get_WebMessageAsJson   5 TryGetWebMessageAsString
struct ICoreWebView2WebMessageReceivedEventArgs : public IUnknown {
    static constexpr IID iid = {0x0F99A40C, 0xE962, 0x4207, {0x9E, 0x92, 0xE3, 0xD5, 0x42, 0xEF, 0xF8, 0x49}};
    // Gives the address of the document that posted the message, so that a host can decide by
    // origin whether to act on it.
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
    // Gives the message encoded once more: a page that posts the string {"id":1} is seen here as a
    // quoted JSON string. parseRpcCall would refuse that as "not a JSON object", while the plain
    // text from TryGetWebMessageAsString would pass that check.
    virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* webMessageAsJson) = 0;
    // Fails (E_INVALIDARG) unless the page posted a string.
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* webMessageAsString) = 0;
};

// ICoreWebView2
//   3 get_Settings                          4 get_Source
//   5 Navigate                              6 NavigateToString
//   7 add_NavigationStarting                8 remove_NavigationStarting
//   9 add_ContentLoading                   10 remove_ContentLoading
//  11 add_SourceChanged                    12 remove_SourceChanged
//  13 add_HistoryChanged                   14 remove_HistoryChanged
//  15 add_NavigationCompleted              16 remove_NavigationCompleted
//  17 add_FrameNavigationStarting          18 remove_FrameNavigationStarting
//  19 add_FrameNavigationCompleted         20 remove_FrameNavigationCompleted
//  21 add_ScriptDialogOpening              22 remove_ScriptDialogOpening
//  23 add_PermissionRequested              24 remove_PermissionRequested
//  25 add_ProcessFailed                    26 remove_ProcessFailed
//  27 AddScriptToExecuteOnDocumentCreated  28 RemoveScriptToExecuteOnDocumentCreated
//  29 ExecuteScript                        30 CapturePreview
//  31 Reload                               32 PostWebMessageAsJson
//  33 PostWebMessageAsString               34 add_WebMessageReceived
//  35 remove_WebMessageReceived            36 CallDevToolsProtocolMethod
//  37 get_BrowserProcessId                 38 get_CanGoBack
//  39 get_CanGoForward                     40 GoBack
//  41 GoForward                            42 GetDevToolsProtocolEventReceiver
//  43 Stop                                 44 add_NewWindowRequested
//  45 remove_NewWindowRequested            46 add_DocumentTitleChanged
//  47 remove_DocumentTitleChanged          48 get_DocumentTitle
//  49 AddHostObjectToScript                50 RemoveHostObjectFromScript
//  51 OpenDevToolsWindow                   52 add_ContainsFullScreenElementChanged
//  53 remove_ContainsFullScreenElementChanged  54 get_ContainsFullScreenElement
//  55 add_WebResourceRequested             56 remove_WebResourceRequested
//  57 AddWebResourceRequestedFilter        58 RemoveWebResourceRequestedFilter
//  59 add_WindowCloseRequested             60 remove_WindowCloseRequested
struct ICoreWebView2 : public IUnknown {
    static constexpr IID iid = {0x76ECEACB, 0x0462, 0x4D94, {0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E}};
    // The object returned is the view's live settings, not a copy, so there is nothing to hand
    // back after a change. Some settings take effect only with the next navigation, so set them
    // before the first one.
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
    // Returns once the navigation has been started. Whether the page could be loaded is learned
    // later, from NavigationCompleted.
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
    // Loads the text itself as the document. It has no address of its own, so relative links in it
    // lead nowhere and the page should carry its styles inline.
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                         EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler,
                                                        EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler* handler,
                                                         EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) = 0;
    // Reports the main document only; frames inside it have their own pair at slots 19 and 20,
    // which takes the same handler type.
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                              EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                                  EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(
        ICoreWebView2NavigationCompletedEventHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* handler,
                                                              EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                              EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                        EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;
    // The script runs in each new document before the page's own scripts. Registration is
    // asynchronous, so a host that needs it in the very first page navigates only after the
    // handler has been called.
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
    // The handler may be null.
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript,
                                                    ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
    // Writes the picture into the caller's stream, which is complete only when the handler is
    // called and not when this returns.
    virtual HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT imageFormat,
                                                     IStream* imageStream,
                                                     ICoreWebView2CapturePreviewCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
    // The text must be valid JSON, and the page receives the parsed value. PostWebMessageAsString
    // hands over the text as it is, so the same {"a":1} arrives there as a string and not as an
    // object.
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR webMessageAsString) = 0;
    // Delivers what the page posts, provided IsWebMessageEnabled is on.
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
    // The token goes in by value here, eight bytes, where add_ took a pointer to it. It must be
    // the one from add_WebMessageReceived, since tokens of other events are not interchangeable.
    virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
        LPCWSTR methodName, LPCWSTR parametersAsJson, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* canGoBack) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* canGoForward) = 0;
    virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
    // One receiver serves one event name, and handlers are then registered on the receiver, not
    // here.
    virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(
        LPCWSTR eventName, ICoreWebView2DevToolsProtocolEventReceiver** receiver) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    // Without a handler that takes over the request, a link or script that asks for a new window
    // gets a separate browser window outside the host's own.
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* handler,
                                                               EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
    // The VARIANT carries the object, usually as an IDispatch pointer, and is the reason this
    // header needs oaidl.h.
    virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
    // The event itself does not say whether full screen began or ended; the handler asks
    // get_ContainsFullScreenElement. Making the window fill the screen is left to the host.
    virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
        ICoreWebView2ContainsFullScreenElementChangedEventHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* containsFullScreenElement) = 0;
    // Raised only for requests that match a filter, so a handler alone sees nothing until
    // AddWebResourceRequestedFilter has been called.
    virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                               EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                                    COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) = 0;
    // Takes the same address pattern and context that were given when the filter was added; the
    // pair identifies it, as there is no token.
    virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) = 0;
    // Raised when a script calls window.close(). The browser does not remove the host's window, so
    // without a handler such a call has no visible effect on it.
    virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler* handler,
                                                               EventRegistrationToken* token) = 0;
    // Slot 60 ends the table. Do not append methods here: a call through a slot 61 would read past
    // the runtime's table. Newer features are reached by asking QueryInterface for another
    // interface.
    virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken token) = 0;
};

// IUnknown for the objects of ours that the runtime (or, in tests, the host) is handed: one
// reference for the creator, and the interface itself and IUnknown answered by QueryInterface.
// Used from one thread only, as the runtime's objects are.
template <class Interface>
class ComObject : public Interface {
public:
    // Success hands the caller a new reference that it must Release. For any other id the output
    // is set to null before E_NOINTERFACE is returned, as COM requires, so a caller never reads a
    // stale pointer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Interface::iid)) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // A plain counter, not an interlocked one: two threads changing it together could lose a
    // count, and the object would then be freed too early or not at all.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is copied to a local because after the delete the member no longer exists. A
        // usual life: 1 at creation, 2 when the runtime takes its reference, 1 when the creator
        // releases, 0 when the runtime does.
        const ULONG left = --references_;
        if (left == 0) {
            // Requires that the object was made with plain new; one on the stack or inside another
            // object would be freed wrongly here once its count reached 0.
            delete this;
        }
        return left;
    }

protected:
    // Protected, so that code holding a ComObject pointer ends its use with Release and not with
    // delete; virtual, so that the delete in Release also runs the destructor of the derived
    // class.
    virtual ~ComObject() = default;

private:
    // Starting at 1 keeps the object alive through a call that does AddRef and then Release on it:
    // the count goes 1, 2, 1. From 0 it would go 0, 1, 0 and delete the object while its creator
    // still held the pointer.
    ULONG references_ = 1;  // the creator's
};

// Entry points of WebView2Loader.dll (extern "C", __stdcall, HRESULT).
// A null browser folder means the installed Evergreen runtime. The version text is allocated with
// CoTaskMemAlloc and freed by the caller with CoTaskMemFree.
using GetAvailableCoreWebView2BrowserVersionStringFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder,
                                                                                 LPWSTR* versionInfo);
using CreateCoreWebView2EnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);

// Entry point of the runtime's EmbeddedBrowserWebView.dll that loaders create the environment
// through. checkRunningInstance is a one-byte C++ bool; runtimeType 0 is the installed runtime.
using CreateWebViewEnvironmentWithOptionsInternalFn = HRESULT(STDAPICALLTYPE*)(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);

}  // namespace pelluvia::webview2

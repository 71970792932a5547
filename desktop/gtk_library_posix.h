// GTK 3 and WebKitGTK 4.1, bound by name from their shared libraries the first time a window or
// a dialog needs them, so that the programs still start on a computer that has neither (a
// headless server). Only the few entries the window host and the error dialog call are declared
// here, with the types of their C interfaces; the objects behind the pointers stay opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace pelluvia::gtk {

// Opaque objects of the libraries.
struct GtkWidget;
struct GdkDisplay;
struct GdkWindow;
struct GdkMonitor;
struct GdkPixbuf;
struct GdkPixbufLoader;
struct GList;
struct GError;
struct GObject;
struct GAsyncResult;
struct WebKitWebContext;
struct WebKitWebsiteDataManager;
struct WebKitCookieManager;
struct WebKitUserContentManager;
struct WebKitUserScript;
struct WebKitSettings;
struct WebKitJavascriptResult;
struct JSCValue;

struct GdkRectangle {
    int x;
    int y;
    int width;
    int height;
};

using gboolean = int;
using GCallback = void (*)();
using GSourceFunc = gboolean (*)(void* data);
using GAsyncReadyCallback = void (*)(GObject* source, GAsyncResult* result, void* data);
using GType = size_t;

// Values of the libraries' enumerations that the host passes.
constexpr int GTK_WINDOW_TOPLEVEL = 0;
constexpr int GTK_WIN_POS_CENTER = 1;
constexpr int GTK_DIALOG_MODAL = 1;
constexpr int GTK_MESSAGE_ERROR = 3;
constexpr int GTK_BUTTONS_OK = 1;
constexpr int GTK_ICON_SIZE_DIALOG = 6;
constexpr int WEBKIT_USER_CONTENT_INJECT_TOP_FRAME = 1;
constexpr int WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START = 0;
constexpr int WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE = 1;

// GTK, GDK, GdkPixbuf, GLib and GObject: what a window of our own and the error dialog need.
struct GtkEntries {
    void (*procGtkDisableSetlocale)();
    gboolean (*procGtkInitCheck)(int* argc, char*** argv);
    GtkWidget* (*procGtkWindowNew)(int type);
    void (*procGtkWindowSetTitle)(GtkWidget* window, const char* title);
    void (*procGtkWindowSetDefaultSize)(GtkWidget* window, int width, int height);
    void (*procGtkWindowMove)(GtkWidget* window, int x, int y);
    void (*procGtkWindowResize)(GtkWidget* window, int width, int height);
    void (*procGtkWindowGetSize)(GtkWidget* window, int* width, int* height);
    void (*procGtkWidgetRealize)(GtkWidget* widget);
    GdkWindow* (*procGtkWidgetGetWindow)(GtkWidget* widget);
    int (*procGdkWindowGetWidth)(GdkWindow* window);
    int (*procGdkWindowGetHeight)(GdkWindow* window);
    void (*procGtkWindowSetIconList)(GtkWidget* window, GList* icons);
    void (*procGtkWindowSetTitlebar)(GtkWidget* window, GtkWidget* titlebar);
    void (*procGtkWindowSetKeepAbove)(GtkWidget* window, gboolean setting);
    void (*procGtkWindowSetPosition)(GtkWidget* window, int position);
    GtkWidget* (*procGtkHeaderBarNew)();
    void (*procGtkHeaderBarSetTitle)(GtkWidget* bar, const char* title);
    void (*procGtkHeaderBarSetShowCloseButton)(GtkWidget* bar, gboolean setting);
    void (*procGtkContainerAdd)(GtkWidget* container, GtkWidget* child);
    void (*procGtkWidgetShow)(GtkWidget* widget);
    void (*procGtkWidgetDestroy)(GtkWidget* widget);
    void (*procGtkMain)();
    void (*procGtkMainQuit)();
    unsigned (*procGtkMainLevel)();
    gboolean (*procGtkEventsPending)();
    gboolean (*procGtkMainIteration)();
    GtkWidget* (*procGtkMessageDialogNew)(GtkWidget* parent, int flags, int type, int buttons, const char* format,
                                          ...);
    int (*procGtkDialogRun)(GtkWidget* dialog);
    void (*procGtkMessageDialogSetImage)(GtkWidget* dialog, GtkWidget* image);
    GtkWidget* (*procGtkImageNewFromIconName)(const char* name, int size);
    GdkDisplay* (*procGdkDisplayGetDefault)();
    GdkMonitor* (*procGdkDisplayGetPrimaryMonitor)(GdkDisplay* display);
    GdkMonitor* (*procGdkDisplayGetMonitor)(GdkDisplay* display, int number);
    void (*procGdkMonitorGetGeometry)(GdkMonitor* monitor, GdkRectangle* geometry);
    void (*procGdkMonitorGetWorkarea)(GdkMonitor* monitor, GdkRectangle* workarea);
    GdkPixbufLoader* (*procGdkPixbufLoaderNew)();
    gboolean (*procGdkPixbufLoaderWrite)(GdkPixbufLoader* loader, const unsigned char* data, size_t size,
                                         GError** error);
    gboolean (*procGdkPixbufLoaderClose)(GdkPixbufLoader* loader, GError** error);
    GdkPixbuf* (*procGdkPixbufLoaderGetPixbuf)(GdkPixbufLoader* loader);
    GList* (*procGListAppend)(GList* list, void* data);
    void (*procGListFree)(GList* list);
    void* (*procGObjectRef)(void* object);
    void (*procGObjectUnref)(void* object);
    void (*procGObjectSetData)(void* object, const char* key, void* data);
    void* (*procGObjectGetData)(void* object, const char* key);
    void* (*procGObjectNew)(GType type, const char* firstProperty, ...);
    unsigned long (*procGSignalConnectData)(void* instance, const char* signal, GCallback handler, void* data,
                                            void* destroyData, int flags);
    unsigned (*procGIdleAdd)(GSourceFunc function, void* data);
    unsigned (*procGTimeoutAdd)(unsigned milliseconds, GSourceFunc function, void* data);
    gboolean (*procGSourceRemove)(unsigned id);
    void (*procGFree)(void* memory);
};

// WebKitGTK and its JavaScriptCore: the browser inside the window.
struct WebKitEntries {
    unsigned (*procWebkitGetMajorVersion)();
    unsigned (*procWebkitGetMinorVersion)();
    unsigned (*procWebkitGetMicroVersion)();
    GType (*procWebkitWebViewGetType)();
    WebKitWebsiteDataManager* (*procWebkitWebsiteDataManagerNew)(const char* firstProperty, ...);
    WebKitCookieManager* (*procWebkitWebsiteDataManagerGetCookieManager)(WebKitWebsiteDataManager* manager);
    void (*procWebkitCookieManagerSetPersistentStorage)(WebKitCookieManager* manager, const char* filename,
                                                        int storage);
    WebKitWebContext* (*procWebkitWebContextNewWithWebsiteDataManager)(WebKitWebsiteDataManager* manager);
    WebKitUserContentManager* (*procWebkitUserContentManagerNew)();
    WebKitUserScript* (*procWebkitUserScriptNew)(const char* source, int frames, int time, const char* const* allow,
                                                 const char* const* block);
    void (*procWebkitUserContentManagerAddScript)(WebKitUserContentManager* manager, WebKitUserScript* script);
    void (*procWebkitUserScriptUnref)(WebKitUserScript* script);
    gboolean (*procWebkitUserContentManagerRegisterScriptMessageHandler)(WebKitUserContentManager* manager,
                                                                        const char* name);
    WebKitSettings* (*procWebkitWebViewGetSettings)(GtkWidget* view);
    void (*procWebkitSettingsSetEnableDeveloperExtras)(WebKitSettings* settings, gboolean enabled);
    void (*procWebkitWebViewLoadUri)(GtkWidget* view, const char* uri);
    void (*procWebkitWebViewEvaluateJavascript)(GtkWidget* view, const char* script, ptrdiff_t length,
                                                const char* worldName, const char* sourceUri, void* cancellable,
                                                GAsyncReadyCallback callback, void* data);
    JSCValue* (*procWebkitJavascriptResultGetJsValue)(WebKitJavascriptResult* result);
    gboolean (*procJscValueIsString)(JSCValue* value);
    char* (*procJscValueToString)(JSCValue* value);
};

// GTK's entries, bound on first use from libgtk-3.so.0. A failed load is not remembered: the
// next call tries again. The error names the library or entry that could not be had.
Result<const GtkEntries*> gtkEntries();

// WebKitGTK's entries, bound on first use from libwebkit2gtk-4.1.so.0, together with GTK's.
Result<const WebKitEntries*> webkitEntries();

// Binds GTK and opens the default display, once per process: GTK's windows and dialogs can be
// made afterwards on the calling thread, which must be the main thread. An error says why not
// (no GTK, or no display to open).
Result<const GtkEntries*> gtkWithDisplay();

}  // namespace pelluvia::gtk

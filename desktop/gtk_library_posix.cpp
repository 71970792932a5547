// Binding GTK and WebKitGTK by name. dlsym on a library's handle also searches the libraries it
// depends on, so GDK, GdkPixbuf, GLib and GObject come through GTK's handle, and JavaScriptCore
// through WebKitGTK's.
#include "desktop/gtk_library_posix.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "common/text.h"

namespace pelluvia::gtk {
namespace {

constexpr const char* gtkLibraryName = "libgtk-3.so.0";
constexpr const char* webkitLibraryName = "libwebkit2gtk-4.1.so.0";

std::mutex bindLock;
GtkEntries gtk;
bool gtkBound = false;
WebKitEntries webkit;
bool webkitBound = false;

// Opens a library once and keeps it for the life of the process; the handle is never closed,
// since the libraries start threads that run code of theirs until the process ends.
Result<void*> openLibrary(const char* name) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        return std::unexpected(plainError(reason ? reason : format("%s could not be loaded", name)));
    }
    return handle;
}

// Binds one entry to a function pointer of the declared type. Gives false after writing the
// entry's name into `missing` when the library lacks it.
template <class Function>
bool bind(void* library, const char* name, Function& entry, std::string& missing) {
    entry = reinterpret_cast<Function>(dlsym(library, name));
    if (entry == nullptr && missing.empty()) {
        missing = name;
    }
    return entry != nullptr;
}

MaybeError bindGtk() {
    Result<void*> library = openLibrary(gtkLibraryName);
    if (!library) {
        return library.error();
    }
    void* l = *library;
    GtkEntries e{};
    std::string missing;
    bind(l, "gtk_disable_setlocale", e.procGtkDisableSetlocale, missing);
    bind(l, "gtk_init_check", e.procGtkInitCheck, missing);
    bind(l, "gtk_window_new", e.procGtkWindowNew, missing);
    bind(l, "gtk_window_set_title", e.procGtkWindowSetTitle, missing);
    bind(l, "gtk_window_set_default_size", e.procGtkWindowSetDefaultSize, missing);
    bind(l, "gtk_window_move", e.procGtkWindowMove, missing);
    bind(l, "gtk_window_resize", e.procGtkWindowResize, missing);
    bind(l, "gtk_window_get_size", e.procGtkWindowGetSize, missing);
    bind(l, "gtk_widget_realize", e.procGtkWidgetRealize, missing);
    bind(l, "gtk_widget_get_window", e.procGtkWidgetGetWindow, missing);
    bind(l, "gdk_window_get_width", e.procGdkWindowGetWidth, missing);
    bind(l, "gdk_window_get_height", e.procGdkWindowGetHeight, missing);
    bind(l, "gtk_window_set_icon_list", e.procGtkWindowSetIconList, missing);
    bind(l, "gtk_window_set_titlebar", e.procGtkWindowSetTitlebar, missing);
    bind(l, "gtk_window_set_keep_above", e.procGtkWindowSetKeepAbove, missing);
    bind(l, "gtk_window_set_position", e.procGtkWindowSetPosition, missing);
    bind(l, "gtk_header_bar_new", e.procGtkHeaderBarNew, missing);
    bind(l, "gtk_header_bar_set_title", e.procGtkHeaderBarSetTitle, missing);
    bind(l, "gtk_header_bar_set_show_close_button", e.procGtkHeaderBarSetShowCloseButton, missing);
    bind(l, "gtk_container_add", e.procGtkContainerAdd, missing);
    bind(l, "gtk_widget_show", e.procGtkWidgetShow, missing);
    bind(l, "gtk_widget_destroy", e.procGtkWidgetDestroy, missing);
    bind(l, "gtk_main", e.procGtkMain, missing);
    bind(l, "gtk_main_quit", e.procGtkMainQuit, missing);
    bind(l, "gtk_main_level", e.procGtkMainLevel, missing);
    bind(l, "gtk_events_pending", e.procGtkEventsPending, missing);
    bind(l, "gtk_main_iteration", e.procGtkMainIteration, missing);
    bind(l, "gtk_message_dialog_new", e.procGtkMessageDialogNew, missing);
    bind(l, "gtk_dialog_run", e.procGtkDialogRun, missing);
    bind(l, "gtk_message_dialog_set_image", e.procGtkMessageDialogSetImage, missing);
    bind(l, "gtk_image_new_from_icon_name", e.procGtkImageNewFromIconName, missing);
    bind(l, "gdk_display_get_default", e.procGdkDisplayGetDefault, missing);
    bind(l, "gdk_display_get_primary_monitor", e.procGdkDisplayGetPrimaryMonitor, missing);
    bind(l, "gdk_display_get_monitor", e.procGdkDisplayGetMonitor, missing);
    bind(l, "gdk_monitor_get_geometry", e.procGdkMonitorGetGeometry, missing);
    bind(l, "gdk_monitor_get_workarea", e.procGdkMonitorGetWorkarea, missing);
    bind(l, "gdk_pixbuf_loader_new", e.procGdkPixbufLoaderNew, missing);
    bind(l, "gdk_pixbuf_loader_write", e.procGdkPixbufLoaderWrite, missing);
    bind(l, "gdk_pixbuf_loader_close", e.procGdkPixbufLoaderClose, missing);
    bind(l, "gdk_pixbuf_loader_get_pixbuf", e.procGdkPixbufLoaderGetPixbuf, missing);
    bind(l, "g_list_append", e.procGListAppend, missing);
    bind(l, "g_list_free", e.procGListFree, missing);
    bind(l, "g_object_ref", e.procGObjectRef, missing);
    bind(l, "g_object_unref", e.procGObjectUnref, missing);
    bind(l, "g_object_set_data", e.procGObjectSetData, missing);
    bind(l, "g_object_get_data", e.procGObjectGetData, missing);
    bind(l, "g_object_new", e.procGObjectNew, missing);
    bind(l, "g_signal_connect_data", e.procGSignalConnectData, missing);
    bind(l, "g_idle_add", e.procGIdleAdd, missing);
    bind(l, "g_timeout_add", e.procGTimeoutAdd, missing);
    bind(l, "g_source_remove", e.procGSourceRemove, missing);
    bind(l, "g_free", e.procGFree, missing);
    if (!missing.empty()) {
        return plainError(format("%s has no entry %s", gtkLibraryName, missing));
    }
    gtk = e;
    gtkBound = true;
    return std::nullopt;
}

MaybeError bindWebKit() {
    Result<void*> library = openLibrary(webkitLibraryName);
    if (!library) {
        return library.error();
    }
    void* l = *library;
    WebKitEntries e{};
    std::string missing;
    bind(l, "webkit_get_major_version", e.procWebkitGetMajorVersion, missing);
    bind(l, "webkit_get_minor_version", e.procWebkitGetMinorVersion, missing);
    bind(l, "webkit_get_micro_version", e.procWebkitGetMicroVersion, missing);
    bind(l, "webkit_web_view_get_type", e.procWebkitWebViewGetType, missing);
    bind(l, "webkit_website_data_manager_new", e.procWebkitWebsiteDataManagerNew, missing);
    bind(l, "webkit_website_data_manager_get_cookie_manager", e.procWebkitWebsiteDataManagerGetCookieManager,
         missing);
    bind(l, "webkit_cookie_manager_set_persistent_storage", e.procWebkitCookieManagerSetPersistentStorage, missing);
    bind(l, "webkit_web_context_new_with_website_data_manager", e.procWebkitWebContextNewWithWebsiteDataManager,
         missing);
    bind(l, "webkit_user_content_manager_new", e.procWebkitUserContentManagerNew, missing);
    bind(l, "webkit_user_script_new", e.procWebkitUserScriptNew, missing);
    bind(l, "webkit_user_content_manager_add_script", e.procWebkitUserContentManagerAddScript, missing);
    bind(l, "webkit_user_script_unref", e.procWebkitUserScriptUnref, missing);
    bind(l, "webkit_user_content_manager_register_script_message_handler",
         e.procWebkitUserContentManagerRegisterScriptMessageHandler, missing);
    bind(l, "webkit_web_view_get_settings", e.procWebkitWebViewGetSettings, missing);
    bind(l, "webkit_settings_set_enable_developer_extras", e.procWebkitSettingsSetEnableDeveloperExtras, missing);
    bind(l, "webkit_web_view_load_uri", e.procWebkitWebViewLoadUri, missing);
    bind(l, "webkit_web_view_evaluate_javascript", e.procWebkitWebViewEvaluateJavascript, missing);
    bind(l, "webkit_javascript_result_get_js_value", e.procWebkitJavascriptResultGetJsValue, missing);
    bind(l, "jsc_value_is_string", e.procJscValueIsString, missing);
    bind(l, "jsc_value_to_string", e.procJscValueToString, missing);
    if (!missing.empty()) {
        return plainError(format("%s has no entry %s", webkitLibraryName, missing));
    }
    webkit = e;
    webkitBound = true;
    return std::nullopt;
}

}  // namespace

Result<const GtkEntries*> gtkEntries() {
    std::lock_guard<std::mutex> lock(bindLock);
    if (!gtkBound) {
        if (MaybeError error = bindGtk()) {
            return std::unexpected(*error);
        }
    }
    return &gtk;
}

Result<const WebKitEntries*> webkitEntries() {
    // WebKitGTK loads GTK as its own dependency; binding GTK first gives the same library.
    Result<const GtkEntries*> withGtk = gtkEntries();
    if (!withGtk) {
        return std::unexpected(withGtk.error());
    }
    std::lock_guard<std::mutex> lock(bindLock);
    if (!webkitBound) {
        if (MaybeError error = bindWebKit()) {
            return std::unexpected(*error);
        }
    }
    return &webkit;
}

namespace {

// True when the environment names a display, X11's or Wayland's. Without either GTK cannot open
// one, and the libraries are not even loaded: on a headless server they would only take memory.
bool displayNamed() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

}  // namespace

Result<const GtkEntries*> gtkWithDisplay() {
    if (!displayNamed()) {
        return std::unexpected(plainError("no display: neither DISPLAY nor WAYLAND_DISPLAY is set"));
    }
    Result<const GtkEntries*> entries = gtkEntries();
    if (!entries) {
        return entries;
    }
    static bool localeKept = false;
    static bool displayOpen = false;
    if (!localeKept) {
        // GTK would otherwise set the process's locale from the environment, and with it how
        // numbers and times are written everywhere in the program. Allowed only before GTK's
        // first initialisation.
        (*entries)->procGtkDisableSetlocale();
        localeKept = true;
    }
    // After a failed attempt gtk_init_check may be called again: a display may have come since.
    if (!displayOpen && !(*entries)->procGtkInitCheck(nullptr, nullptr)) {
        return std::unexpected(plainError("GTK could not open the display"));
    }
    displayOpen = true;
    return entries;
}

}  // namespace pelluvia::gtk

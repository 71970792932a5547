#include "webview/webview_loader_win32.h"

#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <cwchar>
#include <optional>
#include <string>

#include "common/text.h"
#include "webview/webview_host.h"

namespace pelluvia::webview2 {
namespace {

// The registration of the Evergreen WebView2 runtime with the system's updater: "pv" under
// Clients\{guid} holds the installed version, "EBWebView" under ClientState\{guid} the folder of
// that version.
constexpr wchar_t clientsKey[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t clientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The runtime library below a version's folder, for this program's x64 build.
constexpr wchar_t embeddedBrowserLibrary[] = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

struct RegistryPlace {
    HKEY root;
    REGSAM view;
};

// Per machine first, then per user; in each the 32-bit view (where the installer registers the
// runtime on 64-bit Windows) before the 64-bit one.
const RegistryPlace registryPlaces[] = {
    {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
    {HKEY_CURRENT_USER, KEY_WOW64_32KEY},
    {HKEY_CURRENT_USER, KEY_WOW64_64KEY},
};

// A text value of the registry, or nothing when the key or the value is missing or unreadable.
std::optional<std::wstring> readRegistryText(const RegistryPlace& place, const wchar_t* subkey, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(place.root, subkey, 0, KEY_QUERY_VALUE | place.view, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::wstring> text;
    DWORD bytes = 0;
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) == ERROR_SUCCESS) {
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) == ERROR_SUCCESS) {
            value.resize(wcsnlen(value.c_str(), value.size()));
            text = value;
        }
    }
    RegCloseKey(key);
    return text;
}

struct InstalledRuntime {
    std::wstring version;
    std::wstring folder;  // empty when no folder is registered beside the version
};

// The first registration with an installed version, preferring one that also names its folder.
std::optional<InstalledRuntime> findInstalledRuntime() {
    std::optional<InstalledRuntime> withoutFolder;
    for (const RegistryPlace& place : registryPlaces) {
        const std::optional<std::wstring> version = readRegistryText(place, clientsKey, L"pv");
        if (!version || !isInstalledVersion(narrow(*version))) {
            continue;
        }
        InstalledRuntime runtime{*version, readRegistryText(place, clientStateKey, L"EBWebView").value_or(L"")};
        if (!runtime.folder.empty()) {
            return runtime;
        }
        if (!withoutFolder) {
            withoutFolder = runtime;
        }
    }
    return withoutFolder;
}

constexpr HRESULT notInstalled = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

template <class Function>
Function entryPoint(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// Our own GetAvailableCoreWebView2BrowserVersionString, for the installed runtime only.
HRESULT STDAPICALLTYPE ownGetAvailableBrowserVersionString(PCWSTR browserExecutableFolder, LPWSTR* versionInfo) {
    if (!versionInfo) {
        return E_POINTER;
    }
    *versionInfo = nullptr;
    if (browserExecutableFolder && *browserExecutableFolder) {
        return E_NOTIMPL;
    }
    const std::optional<InstalledRuntime> runtime = findInstalledRuntime();
    if (!runtime) {
        return notInstalled;
    }
    const size_t bytes = (runtime->version.size() + 1) * sizeof(wchar_t);
    *versionInfo = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*versionInfo) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(*versionInfo, runtime->version.c_str(), bytes);
    return S_OK;
}

// Our own CreateCoreWebView2EnvironmentWithOptions, for the installed runtime only: loads the
// runtime's library from its registered folder and creates the environment through it, as the
// loader does, letting a browser that already runs on the same user-data folder take it over.
HRESULT STDAPICALLTYPE ownCreateEnvironmentWithOptions(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                                       ICoreWebView2EnvironmentOptions* environmentOptions,
                                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (browserExecutableFolder && *browserExecutableFolder) {
        return E_NOTIMPL;
    }
    const std::optional<InstalledRuntime> runtime = findInstalledRuntime();
    if (!runtime || runtime->folder.empty()) {
        return notInstalled;
    }
    const std::wstring path = runtime->folder + embeddedBrowserLibrary;
    // Its own folder comes first in the search for the libraries it needs, then the program's
    // folder and the system's; never the current folder or PATH. It stays loaded.
    const HMODULE library =
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!library) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    const auto create =
        entryPoint<CreateWebViewEnvironmentWithOptionsInternalFn>(library, "CreateWebViewEnvironmentWithOptionsInternal");
    if (!create) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    // The options interface derives from IUnknown alone, so the pointer is its IUnknown.
    return create(true, 0, userDataFolder, reinterpret_cast<IUnknown*>(environmentOptions), handler);
}

Result<Loader> loadLoader() {
    // Only beside the program or in the system's folder: a library of that name in the current
    // folder or on PATH could be anyone's.
    const HMODULE library = LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                                           LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) {
        return Loader{ownGetAvailableBrowserVersionString, ownCreateEnvironmentWithOptions};
    }
    Loader loader{
        entryPoint<GetAvailableCoreWebView2BrowserVersionStringFn>(library, "GetAvailableCoreWebView2BrowserVersionString"),
        entryPoint<CreateCoreWebView2EnvironmentWithOptionsFn>(library, "CreateCoreWebView2EnvironmentWithOptions"),
    };
    if (!loader.getAvailableBrowserVersionString) {
        return std::unexpected(plainError("WebView2Loader.dll does not export GetAvailableCoreWebView2BrowserVersionString"));
    }
    if (!loader.createEnvironmentWithOptions) {
        return std::unexpected(plainError("WebView2Loader.dll does not export CreateCoreWebView2EnvironmentWithOptions"));
    }
    return loader;
}

}  // namespace

const Result<Loader>& findLoader() {
    static const Result<Loader> loader = loadLoader();
    return loader;
}

}  // namespace pelluvia::webview2

#include <windows.h>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/single_instance.h"

namespace pelluvia {

namespace {

constexpr std::string_view stoppingSuffix = "-stopping";
constexpr std::string_view restoringSuffix = "-restoring";

// The full path of the program file of process `pid`; "" when it cannot be had.
std::wstring programOfProcess(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return L"";
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    const bool ok = QueryFullProcessImageNameW(process, 0, path.data(), &size);
    CloseHandle(process);
    if (!ok) return L"";
    path.resize(size);
    return path;
}

struct WindowSearch {
    std::wstring program;  // this launcher's own program file
    HWND found = nullptr;
};

BOOL CALLBACK considerWindow(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<WindowSearch*>(parameter);
    if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == 0 || pid == GetCurrentProcessId()) return TRUE;
    const std::wstring program = programOfProcess(pid);
    if (program.empty()) return TRUE;
    if (CompareStringOrdinal(program.c_str(), -1, search->program.c_str(), -1, TRUE) != CSTR_EQUAL) return TRUE;
    search->found = window;
    return FALSE;
}

}  // namespace

Result<bool> claimDataFolder(const std::string& dataRoot) {
    const std::string name = instanceMutexName(dataFolderKey(dataRoot));
    // Not inheritable; its handle stays open until the process ends, and with it the claim.
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(name).c_str());
    const DWORD code = GetLastError();
    if (mutex == nullptr) {
        // A launcher of another account holds it: the mutex exists, but its rights are that account's.
        if (code == ERROR_ACCESS_DENIED) return false;
        return std::unexpected(syscallError("CreateMutex " + name, systemError(code)));
    }
    if (code == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    return true;
}

MaybeError holdStoppingMark(const std::string& dataRoot) {
    const std::string name = instanceMutexName(dataFolderKey(dataRoot), stoppingSuffix);
    // Held until the process ends.
    if (CreateMutexW(nullptr, FALSE, wide(name).c_str()) == nullptr) {
        return syscallError("CreateMutex " + name, systemError(GetLastError()));
    }
    return std::nullopt;
}

bool isStopping(const std::string& dataRoot) {
    const std::string name = instanceMutexName(dataFolderKey(dataRoot), stoppingSuffix);
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, wide(name).c_str());
    if (mutex == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // another account's
    CloseHandle(mutex);
    return true;
}

MaybeError holdRestoringMark(const std::string& dataRoot) {
    const std::string name = instanceMutexName(dataFolderKey(dataRoot), restoringSuffix);
    // Held until the process ends.
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(name).c_str());
    if (mutex == nullptr) return syscallError("CreateMutex " + name, systemError(GetLastError()));
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return plainError("another restore holds " + name);
    }
    return std::nullopt;
}

bool isRestoring(const std::string& dataRoot) {
    const std::string name = instanceMutexName(dataFolderKey(dataRoot), restoringSuffix);
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, wide(name).c_str());
    if (mutex == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // another account's
    CloseHandle(mutex);
    return true;
}

std::string dataFolderKey(const std::string& dataRoot) {
    // Opening the folder itself (backup semantics) without keeping anyone from using it.
    HANDLE folder = CreateFileW(wide(dataRoot).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return ordinalUpperCase(cleanPath(dataRoot, PathStyle::windows));
    std::wstring path(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(folder, path.data(), static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(folder);
    if (length == 0 || length >= path.size()) return ordinalUpperCase(cleanPath(dataRoot, PathStyle::windows));
    path.resize(length);
    // "\\?\C:\..." and "\\?\UNC\server\...": written without the prefix, as a folder is spelled.
    std::string finalPath = narrow(path);
    if (finalPath.starts_with("\\\\?\\UNC\\")) finalPath = "\\\\" + finalPath.substr(8);
    else if (finalPath.starts_with("\\\\?\\")) finalPath = finalPath.substr(4);
    return ordinalUpperCase(finalPath);
}

std::string ordinalUpperCase(std::string_view text) {
    // The invariant locale's upper-case mapping is the one the system's ordinal comparisons
    // without case use: every script, and no language's special rules (a Turkish i stays I).
    const std::wstring source = wide(text);
    if (source.empty()) return "";
    std::wstring upper(source.size(), L'\0');
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, source.c_str(),
                                     static_cast<int>(source.size()), upper.data(), static_cast<int>(upper.size()),
                                     nullptr, nullptr, 0);
    if (length <= 0) return std::string(text);
    upper.resize(static_cast<size_t>(length));
    return narrow(upper);
}

void showRunningLauncher() {
    const Result<std::string> self = executablePath();
    if (!self) return;
    WindowSearch search{wide(*self)};
    EnumWindows(considerWindow, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) return;
    if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
    SetForegroundWindow(search.found);
}

}  // namespace pelluvia

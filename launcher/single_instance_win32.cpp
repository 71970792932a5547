#include <windows.h>

#include "common/files.h"
#include "common/text.h"
#include "launcher/single_instance.h"

namespace pelluvia {

namespace {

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
    const std::string name = instanceMutexName(dataRoot);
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

// Watching and ending processes on Windows, and reaching the launcher's Wine process with a
// Unix signal.
#ifdef _WIN32

#include <windows.h>
#include <tlhelp32.h>

#include <csignal>
#include <vector>

#include "common/text.h"
#include "server/command_line.h"
#include "tests/e2e/processes.h"

namespace pelluvia::e2e {

namespace {

std::wstring lowerCase(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

std::wstring programFileOf(HANDLE process) {
    wchar_t buffer[32768];
    DWORD size = 32768;
    if (!QueryFullProcessImageNameW(process, 0, buffer, &size)) return L"";
    return std::wstring(buffer, size);
}

// Wine's own conversions between Windows and Unix paths; absent on Windows itself.
using UnixFileName = char*(CDECL*)(const wchar_t*);
using DosFileName = wchar_t*(CDECL*)(const char*);

template <class Function>
Function wineExport(const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

}  // namespace

std::optional<NativeHandle> openProcessToWatch(uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    return process;
}

bool processEnded(NativeHandle process, uint32_t milliseconds) {
    return WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
}

void closeWatchedProcess(NativeHandle process) {
    CloseHandle(process);
}

int killProcessesIn(const std::string& folder) {
    const std::wstring prefix = lowerCase(wide(folder) + L"\\");
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::vector<HANDLE> killed;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     entry.th32ProcessID);
        if (process == nullptr) continue;
        if (lowerCase(programFileOf(process)).starts_with(prefix) && TerminateProcess(process, 1)) {
            killed.push_back(process);
        } else {
            CloseHandle(process);
        }
    }
    CloseHandle(snapshot);
    for (HANDLE process : killed) {
        WaitForSingleObject(process, 10'000);
        CloseHandle(process);
    }
    return static_cast<int>(killed.size());
}

void adoptOrphans() {}

void reapEndedChildren() {}

// Wine turns a Unix SIGINT of a Windows process into Ctrl+C for its console control handler.
// The launcher's Wine process is the one that has the launcher's executable mapped; a shell
// finds it in /proc and signals it. Wine starts the Unix shell detached, so this waits for it by
// a file the shell writes when it is done.
bool sendConsoleEvent(uint32_t /*pid*/, const std::string& launcherPath, int signal) {
    if (signal != SIGINT) return false;
    const auto unixFileName = wineExport<UnixFileName>("wine_get_unix_file_name");
    const auto dosFileName = wineExport<DosFileName>("wine_get_dos_file_name");
    if (unixFileName == nullptr || dosFileName == nullptr) return false;
    char* unixLauncher = unixFileName(wide(launcherPath).c_str());
    wchar_t* shell = dosFileName("/bin/sh");
    if (unixLauncher == nullptr || shell == nullptr) return false;
    const std::string target = unixLauncher;
    HeapFree(GetProcessHeap(), 0, unixLauncher);

    const std::string doneFile = target + ".signalled";
    // The maps name the file by its real path, without the links of Wine's dosdevices folder.
    const std::string script =
        "t=$(readlink -f -- \"$1\"); for m in /proc/[0-9]*/maps; do "
        "if grep -qF -- \"$t\" \"$m\" 2>/dev/null; then p=${m%/maps}; kill -INT \"${p#/proc/}\"; fi; "
        "done; : > \"$1.signalled\"";
    std::wstring commandLine = wide(buildCommandLine("sh", {"-c", script, "sh", target}));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    const BOOL ok = CreateProcessW(shell, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &startup, &started);
    HeapFree(GetProcessHeap(), 0, shell);
    if (!ok) return false;
    if (started.hProcess != nullptr) CloseHandle(started.hProcess);
    if (started.hThread != nullptr) CloseHandle(started.hThread);

    wchar_t* doneDos = dosFileName(doneFile.c_str());
    if (doneDos == nullptr) return false;
    const std::wstring done = doneDos;
    HeapFree(GetProcessHeap(), 0, doneDos);
    for (int i = 0; i < 1000; ++i) {
        if (GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES) {
            DeleteFileW(done.c_str());
            return true;
        }
        Sleep(10);
    }
    return false;
}

bool isDefaultConsoleEventExit(uint32_t status) {
    constexpr uint32_t statusControlCExit = 0xC000013A;
    return status == statusControlCExit || status == 0;
}

}  // namespace pelluvia::e2e

#endif

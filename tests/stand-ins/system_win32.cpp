// The stand-in's system services on Windows.
#ifdef _WIN32

#include <windows.h>

#include <cstdio>

#include "common/text.h"
#include "tests/stand-ins/stand_in.h"

// The C runtime's own parse of the command line, the one a wmain program receives.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expandWildcards,
                              int* startupInfo);

namespace pelluvia::standin {

namespace {

void writeAll(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 30));
        if (!WriteFile(handle, bytes.data(), size, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

}  // namespace

std::string rawCommandLine() {
    return narrow(GetCommandLineW());
}

std::vector<std::string> parsedArguments() {
    int count = 0;
    wchar_t** arguments = nullptr;
    wchar_t** environment = nullptr;
    int startupInfo = 0;
    std::vector<std::string> out;
    if (__wgetmainargs(&count, &arguments, &environment, 0, &startupInfo) != 0) return out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(arguments[i]));
    return out;
}

std::string currentFolderAtStart() {
    static const std::string folder = [] {
        wchar_t buffer[32768];
        const DWORD length = GetCurrentDirectoryW(32768, buffer);
        return narrow(std::wstring_view(buffer, length));
    }();
    return folder;
}

std::string startupSettings() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    char text[64];
    snprintf(text, sizeof text, "flags=0x%08lx show=%u", static_cast<unsigned long>(startup.dwFlags),
             static_cast<unsigned>(startup.wShowWindow));
    return text;
}

void writeOut(std::string_view bytes) {
    writeAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

void writeErr(std::string_view bytes) {
    writeAll(GetStdHandle(STD_ERROR_HANDLE), bytes);
}

bool appendToFile(const std::string& path, std::string_view bytes) {
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    CloseHandle(file);
    return ok;
}

uint64_t readInputToEnd() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    uint64_t total = 0;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
    return total;
}

bool writeToHandleValue(uint64_t value, std::string_view bytes) {
    DWORD written = 0;
    return WriteFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), bytes.data(),
                     static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

void sleepMilliseconds(uint32_t milliseconds) {
    Sleep(milliseconds);
}

bool raiseSignal(int) {
    return false;
}

std::optional<std::string> signalReport() {
    return std::nullopt;
}

void exitWith(uint32_t code) {
    ExitProcess(code);
}

}  // namespace pelluvia::standin

#endif

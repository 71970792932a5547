// Standard error and the local time on Windows: a console gets UTF-16, a pipe or file the bytes.
#include "desktop/host_line.h"

#include <windows.h>

#include "common/text.h"

namespace pelluvia {

void writeToStandardError(std::string_view text) {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode) && GetFileType(handle) != FILE_TYPE_PIPE) {
        const std::wstring utf16 = wide(text);
        WriteConsoleW(handle, utf16.data(), static_cast<DWORD>(utf16.size()), &written, nullptr);
    } else {
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

std::string hostTimePrefix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    return hostTimePrefix(local);
}

}  // namespace pelluvia

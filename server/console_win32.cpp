#include <windows.h>

#include <mutex>

#include "server/console.h"

namespace pelluvia {

namespace {
std::mutex consoleLock;
ConsoleEncoder encoder;
}  // namespace

void ignoreLostConsole() {
    // A write to a console or pipe that has gone fails with an error code; nothing ends the process.
}

void consoleWrite(std::string_view text) {
    if (consoleReplacement()) {
        consoleReplacement()(text);
        return;
    }
    std::lock_guard<std::mutex> lock(consoleLock);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    const bool isConsole = GetConsoleMode(out, &mode) && GetFileType(out) != FILE_TYPE_PIPE;
    if (isConsole) {
        for (const std::u16string& piece : encoder.encode(text)) {
            DWORD written = 0;
            WriteConsoleW(out, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr);
        }
        return;
    }
    // A pipe or a file gets the UTF-8 bytes unchanged. Failed writes are ignored.
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace pelluvia

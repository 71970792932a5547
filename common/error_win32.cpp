/*
 * Turns Windows error codes into text and tags them with the windows domain, so that the cause
 * tests compare them with Windows numbers.
 */
#include <windows.h>

#include "common/error.h"
#include "common/text.h"

namespace pelluvia {

std::string systemMessage(uint32_t code) {
    // Ignoring inserts lets messages with placeholders such as %1 be fetched without arguments;
    // the placeholders stay in the text.
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS;
    wchar_t buffer[300];
    // US English first, then the system's default language.
    DWORD length = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer,
                                  300, nullptr);
    if (length == 0) length = FormatMessageW(flags, nullptr, code, 0, buffer, 300, nullptr);
    // Reached when both lookups gave nothing, so an error still has a text that names its code.
    if (length == 0) return "winapi error #" + std::to_string(code);
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) --length;
    return narrow(std::wstring_view(buffer, length));
}

Error systemError(uint32_t code) {
    return systemError(CodeDomain::windows, code, systemMessage(code));
}

}  // namespace pelluvia

/*
 * Reads the environment and the computer name through the wide-character system calls and returns
 * narrowed copies, so no system buffer outlives a call.
 */
#include <windows.h>

#include "common/environment.h"
#include "common/text.h"

namespace pelluvia {

std::optional<std::string> getEnvironmentVariable(std::string_view name) {
    const std::wstring wideName = wide(name);
    // Clears any older error code, so that "not found" below can only come from this query.
    SetLastError(0);
    DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The first size counts the terminator and the second does not: "abc" gives 4, then 3, and the
    // resize drops the extra character.
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    value.resize(size);
    return narrow(value);
}

std::vector<std::string> environmentEntries() {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* entry = block; *entry != L'\0';) {
        const std::wstring_view text(entry);
        entries.push_back(narrow(text));
        // Entries lie end to end, so one more character steps over the terminator; an empty entry
        // ends the block.
        entry += text.size() + 1;
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

std::string computerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return "";
    // On success the call has replaced size with the name's length, without the terminator.
    return narrow(std::wstring(name, size));
}

}  // namespace pelluvia

// windows.h first: the headers after it build on its types.
#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "server/db_password.h"

namespace pelluvia {

namespace {

// The running account's SID as a string ("S-1-5-18" for a service running as LocalSystem).
Result<std::string> currentAccountSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return std::unexpected(syscallError("OpenProcessToken", systemError(GetLastError())));
    }
    // The first call is meant to fail: it only gives the size needed, since the SID behind
    // TOKEN_USER varies in length. If even that fails, size stays 0 and the second call reports
    // the error.
    DWORD size = 0;
    (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size == 0 ? 1 : size);
    const BOOL got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (!got) return std::unexpected(syscallError("GetTokenInformation", systemError(error)));
    wchar_t* text = nullptr;
    // The Sid pointer leads into buffer, so buffer has to live until the conversion is done. The
    // text it gives is allocated by the system and goes back through LocalFree.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return std::unexpected(syscallError("ConvertSidToStringSid", systemError(GetLastError())));
    }
    std::string sid = narrow(text);
    LocalFree(text);
    return sid;
}

}  // namespace

Result<std::string> newRandomPassword() {
    std::string password;
    while (password.size() < 40) {
        unsigned char bytes[64];
        const NTSTATUS status = BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // An NTSTATUS below zero is a failure. The null algorithm handle in the call is valid only
        // together with the system-preferred flag.
        if (status < 0) {
            return std::unexpected(syscallError("BCryptGenRandom", systemError(static_cast<uint32_t>(status))));
        }
        password += passwordCharacters(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
    }
    return password.substr(0, 40);
}

// The account's SID becomes an SDDL text, then a descriptor, which is handed to CreateFileW
// itself. The file thus has its narrow access list from the moment it exists, with no gap in which
// the folder's inherited rights apply.
MaybeError createPrivateFile(const std::string& path, std::string_view bytes) {
    const Result<std::string> sid = currentAccountSid();
    if (!sid) return pathError("open", path, sid.error());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(privateFileSddl(*sid)).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return pathError("open", path, systemError(GetLastError()));
    }
    // FALSE keeps child processes from inheriting the handle.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // CREATE_NEW fails on any name already there, a link included, and never follows one.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // Saved before LocalFree for the same reason as in currentAccountSid; the descriptor is no
    // longer needed once the file is created or refused.
    const DWORD openError = GetLastError();
    LocalFree(descriptor);
    if (handle == INVALID_HANDLE_VALUE) return pathError("open", path, systemError(openError));
    File file(handle);
    MaybeError error = writeEveryByte(path, bytes, [handle](std::string_view rest) -> std::expected<size_t, uint32_t> {
        // WriteFile takes a 32-bit count, so one call writes at most 1 GiB (1u << 30) and returns
        // how much it wrote; 3 GiB would take at least three calls.
        const DWORD size = static_cast<DWORD>(std::min<size_t>(rest.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, rest.data(), size, &written, nullptr)) return std::unexpected(GetLastError());
        return written;
    }, ERROR_DISK_FULL);
    if (!error && !FlushFileBuffers(handle)) error = pathError("sync", path, systemError(GetLastError()));
    if (error) {
        // The handle was opened with share mode 0, so deleting by name would fail while it is
        // open. Assigning an empty File closes it first.
        file = File();
        (void)DeleteFileW(wide(path).c_str());
    }
    return error;
}

bool somethingAt(const std::string& path) {
    // For a symbolic link this gives the attributes of the link, not of its target, so a dangling
    // one counts as present.
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::string> readPrivateFile(const std::string& path) {
    // Other readers may have the file open at the same time, but no writer. The reparse flag opens
    // a link itself instead of what it points to.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, systemError(GetLastError())));
    File file(handle);
    std::string text;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle, buffer, sizeof(buffer), &got, nullptr)) {
            return std::unexpected(pathError("read", path, systemError(GetLastError())));
        }
        // A successful read of zero bytes is the end of the file.
        if (got == 0) return text;
        text.append(buffer, got);
    }
}

}  // namespace pelluvia

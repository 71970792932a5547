#include <windows.h>

#include "backup/backup_lock.h"
#include "common/text.h"

namespace pelluvia {

namespace {

// The locked byte: far past any text the file holds, so the text stays readable by others
// (Windows locks are mandatory for the bytes they cover).
constexpr DWORD lockedOffsetHigh = 0x40000000;

}  // namespace

Result<File> openBackupLockFile(const std::string& path) {
    // Not inheritable: no child ever holds the lock. A reparse point at the name is opened as
    // itself, never followed.
    const std::wstring name = wide(path);
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, systemError(GetLastError())));
    return File(handle);
}

Result<bool> tryLockBackupLockFile(const File& file, const std::string& path) {
    OVERLAPPED where{};
    where.OffsetHigh = lockedOffsetHigh;
    if (LockFileEx(file.handle(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) return true;
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
    return std::unexpected(pathError("LockFileEx", path, systemError(code)));
}

MaybeError writeBackupLockText(const File& file, std::string_view text) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file.handle(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(file.handle())) {
        return systemError(GetLastError());
    }
    DWORD written = 0;
    if (!WriteFile(file.handle(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
        return systemError(GetLastError());
    }
    return std::nullopt;
}

std::string readBackupLockText(const File& file) {
    char buffer[512];
    OVERLAPPED where{};
    DWORD got = 0;
    if (!ReadFile(file.handle(), buffer, sizeof buffer, &got, &where)) return "";
    return std::string(buffer, got);
}

std::string currentProcessId() {
    return std::to_string(GetCurrentProcessId());
}

}  // namespace pelluvia

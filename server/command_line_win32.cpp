#include <windows.h>

#include "common/text.h"
#include "server/command_line.h"

namespace pelluvia {

namespace {

// The volume and the file index that identify one file, whatever path leads to it.
struct FileIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
};

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    // No access rights are needed to read the identity; backup semantics would also open a folder.
    HANDLE handle = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    const BOOL ok = GetFileInformationByHandle(handle, &information);
    CloseHandle(handle);
    if (!ok) return std::nullopt;
    return FileIdentity{information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
}

}  // namespace

bool isFileNotFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Windows has no execute bit to test: any file can be handed to CreateProcessW, which decides.
bool isExecutableFile(const std::string& path) {
    return isFileNotFolder(path);
}

bool isSameFile(const std::string& first, const std::string& second) {
    const std::optional<FileIdentity> a = fileIdentity(first);
    const std::optional<FileIdentity> b = fileIdentity(second);
    return a && b && a->volume == b->volume && a->indexHigh == b->indexHigh && a->indexLow == b->indexLow;
}

Result<std::string> currentFolder() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return std::unexpected(syscallError("GetCurrentDirectory", systemError(GetLastError())));
    std::wstring buffer(size, L'\0');
    const DWORD length = GetCurrentDirectoryW(size, buffer.data());
    if (length == 0 || length >= size) {
        return std::unexpected(syscallError("GetCurrentDirectory", systemError(GetLastError())));
    }
    buffer.resize(length);
    return narrow(buffer);
}

}  // namespace pelluvia

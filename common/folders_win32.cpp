/*
 * Removes folder trees and reads file sizes through the Windows API. removeFolder decides whether
 * the path is a link or a real folder; removeTree empties a real folder depth first and then
 * passes the folder itself to removeOne, which does the deleting. Anything that has vanished
 * meanwhile counts as removed, and the first other error stops the whole removal.
 */
#include <windows.h>

#include "common/folders.h"
#include "common/paths.h"
#include "common/text.h"

namespace pelluvia {

namespace {

bool missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Removes one file, or one link to a file or folder, read-only ones included.
MaybeError removeOne(const std::string& path, DWORD attributes) {
    const std::wstring name = wide(path);
    // Windows refuses to delete a read-only file, so the flag is cleared first.
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!(folder ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str())) && !missing(GetLastError())) {
        return pathError("remove", path, systemError(GetLastError()));
    }
    return std::nullopt;
}

MaybeError removeTree(const std::string& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(joinPath({path, "*"})).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        if (missing(GetLastError())) return std::nullopt;
        return pathError("open", path, systemError(GetLastError()));
    }
    MaybeError error;
    do {
        const std::string name = narrow(found.cFileName);
        if (name == "." || name == "..") continue;
        const std::string entry = joinPath({path, name});
        const DWORD attributes = found.dwFileAttributes;
        // A junction or symbolic link is removed itself; only a real folder is entered.
        const bool realFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        error = realFolder ? removeTree(entry) : removeOne(entry, attributes);
    } while (!error && FindNextFileW(search, &found));
    // The search handle is closed before the folder is removed, because an open one would keep the
    // folder from going away.
    FindClose(search);
    if (error) return error;
    // The added flag makes removeOne choose RemoveDirectoryW. If the folder has vanished, the
    // attributes have every bit set, and the failed removal counts as success.
    return removeOne(path, GetFileAttributesW(wide(path).c_str()) | FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

MaybeError removeFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (missing(GetLastError())) return std::nullopt;
        return pathError("remove", path, systemError(GetLastError()));
    }
    // The folder itself may be a link: then only the link goes.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return removeOne(path, attributes);
    return removeTree(path);
}

Result<uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Reads the size from the file's directory information, without opening the file for reading.
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) {
        return std::unexpected(pathError("stat", path, systemError(GetLastError())));
    }
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace pelluvia

/*
 * Carries out the same file operations on the Windows API, passing paths through wide to the
 * wide-character calls and turning GetLastError codes into Errors that name the operation and the
 * path. The open functions give a File that owns its handle; writeWholeFile, readWholeFile and
 * emptyFile close a bare handle themselves on each way out. Each CreateFileW call passes null
 * security attributes, so child programs do not inherit the handle. The share flags differ from
 * call to call and decide what other programs may do with the file while it is open here.
 */
#include <windows.h>

#include <algorithm>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace pelluvia {

namespace {

// One WriteFile on `handle`, of at most 1 GiB: a DWORD cannot count more.
WriteSome writeSomeTo(HANDLE handle) {
    return [handle](std::string_view bytes) -> std::expected<size_t, uint32_t> {
        // The cap turns a large write into several calls made by writeEveryByte: 2.5 GiB goes out
        // as 1, 1 and 0.5 GiB. Casting the full size instead would drop its upper bits.
        const DWORD size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), size, &written, nullptr)) return std::unexpected(GetLastError());
        return written;
    };
}

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    // Null marks the source as closed; without it both destructors would close the same handle.
    other.handle_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
    // Assigning a File to itself has to skip this, or it would close the handle it is about to
    // keep.
    if (this != &other) {
        if (isOpen()) CloseHandle(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = nullptr;
    }
    return *this;
}

File::~File() {
    if (isOpen()) CloseHandle(handle_);
}

bool File::isOpen() const {
    // Two values mean that no file is open: null, after default construction or a move, and
    // INVALID_HANDLE_VALUE, which CreateFileW gives on failure.
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
}

MaybeError File::writeAll(std::string_view bytes) const {
    return writeEveryByte(path_, bytes, writeSomeTo(handle_), ERROR_DISK_FULL);
}

Result<size_t> File::read(char* buffer, size_t size) const {
    DWORD got = 0;
    // A larger request is cut to 1 GiB, so a caller that wants more has to call again until it
    // gets 0.
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!ReadFile(handle_, buffer, wanted, &got, nullptr)) {
        const DWORD code = GetLastError();
        // A pipe whose writing end is closed fails with ERROR_BROKEN_PIPE where a file would give
        // 0 bytes; both are the end of the data to the caller.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(pathError("read", path_, systemError(code)));
    }
    return got;
}

MaybeError File::sync() const {
    // FlushFileBuffers needs a handle with write access, so this fails on a File from
    // openForReading.
    if (!FlushFileBuffers(handle_)) return pathError("sync", path_, systemError(GetLastError()));
    return std::nullopt;
}

Result<File> openForReading(const std::string& path) {
    // Sharing reading, writing and deletion lets this open succeed while another program writes
    // the file, and lets others rename or remove it meanwhile.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, systemError(GetLastError())));
    File file(handle);
    file.path_ = path;
    return file;
}

Result<File> createForWriting(const std::string& path) {
    // Writing is not shared: while this File is open, a second open for writing fails with a
    // sharing violation.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, systemError(GetLastError())));
    File file(handle);
    file.path_ = path;
    return file;
}

Result<File> createNewFile(const std::string& path) {
    // CREATE_NEW fails on any name already there, a link or junction included; the reparse
    // point flag makes sure nothing at the name is ever followed.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(pathError("create", path, systemError(GetLastError())));
    // The File owns the handle from here on, so the early returns below close it.
    File file(handle);
    file.path_ = path;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
        return std::unexpected(pathError("create", path, systemError(GetLastError())));
    }
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        // Reported with the "exists" code, so isAlreadyThere answers the same as for a name that
        // CREATE_NEW refuses.
        return std::unexpected(pathError("create", path, systemError(ERROR_FILE_EXISTS)));
    }
    return file;
}

MaybeError renameWithoutReplacing(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing name at `to` ends the move.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return linkError("rename", from, to, systemError(GetLastError()));
    }
    return std::nullopt;
}

bool isPlainFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the folder bit included, so it is ruled out
    // before any bit is tested.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool isAlreadyThere(const Error& error) {
    const Error* inner = error.inner ? error.inner.get() : &error;
    // Windows has two codes for this: CREATE_NEW fails with ERROR_FILE_EXISTS, MoveFileExW with
    // ERROR_ALREADY_EXISTS.
    return inner->kind == ErrorKind::system && (inner->code == ERROR_ALREADY_EXISTS || inner->code == ERROR_FILE_EXISTS);
}

MaybeError emptyFile(const std::string& path) {
    // Shared for writing: the server's own handle, opened for appending, stays open meanwhile.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return pathError("truncate", path, systemError(GetLastError()));
    // Zeroed, the structure asks for the end of the file at offset 0.
    FILE_END_OF_FILE_INFO end{};
    MaybeError error;
    if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
        error = pathError("truncate", path, systemError(GetLastError()));
    }
    CloseHandle(handle);
    return error;
}

MaybeError renameFile(const std::string& from, const std::string& to) {
    // MOVEFILE_WRITE_THROUGH has to stay as long as syncFolder does nothing here: no later step
    // makes the new name reach the disk.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return linkError("rename", from, to, systemError(GetLastError()));
    }
    return std::nullopt;
}

MaybeError removeFile(const std::string& path) {
    if (!DeleteFileW(wide(path).c_str())) {
        const DWORD code = GetLastError();
        // The second code comes when a folder on the way to the file is missing; the file is then
        // absent as well.
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            return pathError("remove", path, systemError(code));
        }
    }
    return std::nullopt;
}

MaybeError syncFolder(const std::string&) {
    return std::nullopt;
}

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
    WIN32_FIND_DATAW found;
    // The first entry arrives together with the search handle, so the loop below handles it before
    // asking for the next one.
    HANDLE search = FindFirstFileW(wide(joinPath({path, "*"})).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, systemError(GetLastError())));
    std::vector<FolderEntry> entries;
    do {
        const std::string name = narrow(found.cFileName);
        if (name == "." || name == "..") continue;
        // The high half is widened before the shift, since shifting a 32-bit DWORD by 32 is
        // undefined.
        const uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        // FILETIME counts 100 ns steps since 1601-01-01 UTC, 11644473600 s before 1970.
        const uint64_t written =
            (static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
        // For example, 116444736000000000 steps are 11644473600 s, which gives 0, the start of
        // 1970. The division drops parts of a second.
        const int64_t modified = static_cast<int64_t>(written / 10'000'000) - 11'644'473'600;
        // The attributes are those of the entry itself, so a junction to a folder is listed as a
        // folder.
        entries.push_back(FolderEntry{name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, size, modified});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return entries;
}

Result<File> openForAppend(const std::string& path) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file, also
    // when another process (a child that got this file as its output) writes to it too.
    HANDLE handle = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, systemError(GetLastError())));
    File file(handle);
    file.path_ = path;
    return file;
}

MaybeError writeWholeFile(const std::string& path, std::string_view bytes) {
    // OPEN_ALWAYS keeps an existing file with its attributes and content, so the cut is a step of
    // its own below. CREATE_ALWAYS with these attributes would be refused on a hidden or system
    // file.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return pathError("open", path, systemError(GetLastError()));
    MaybeError error;
    // The position is 0 just after opening, so this cuts the file to nothing. It must come before
    // the write, or a longer old content would leave its tail behind the new bytes.
    if (!SetEndOfFile(handle)) error = pathError("write", path, systemError(GetLastError()));
    if (!error) error = writeEveryByte(path, bytes, writeSomeTo(handle), ERROR_DISK_FULL);
    CloseHandle(handle);
    return error;
}

Result<std::string> readWholeFile(const std::string& path) {
    // A program that is writing the file does not stop this open, but nobody can rename or remove
    // the file until the handle is closed.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, systemError(GetLastError())));
    std::string content;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
            // Kept before CloseHandle, which may change the last error.
            const DWORD code = GetLastError();
            CloseHandle(handle);
            return std::unexpected(pathError("read", path, systemError(code)));
        }
        if (got == 0) break;
        content.append(buffer, got);
    }
    CloseHandle(handle);
    return content;
}

MaybeError createDirectories(const std::string& path) {
    const std::string clean = cleanPath(path);
    DWORD attributes = GetFileAttributesW(wide(clean).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
        return pathError("mkdir", clean, systemError(ERROR_ALREADY_EXISTS));
    }
    const std::string parent = parentPath(clean);
    // A cleaned root such as "C:\" or a bare share is its own parent, which ends the recursion.
    // Otherwise the parents are made first, the outermost one before the rest.
    if (parent != clean) {
        if (MaybeError error = createDirectories(parent)) return error;
    }
    if (!CreateDirectoryW(wide(clean).c_str(), nullptr)) {
        const DWORD code = GetLastError();
        // Another program may have made the folder since the check above; that is success if it
        // really is a folder.
        if (code == ERROR_ALREADY_EXISTS && dirExists(clean)) return std::nullopt;
        return pathError("mkdir", clean, systemError(code));
    }
    return std::nullopt;
}

bool dirExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

Result<std::string> executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::unexpected(syscallError("GetModuleFileName", systemError(GetLastError())));
        // A path that does not fit is cut and the length equals the buffer size, so only a smaller
        // length proves that the path is whole. The buffer doubles from 260 to 520, 1040 and so on
        // until it is.
        if (length < buffer.size()) {
            buffer.resize(length);
            return narrow(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace pelluvia

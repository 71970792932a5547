// The few file operations the programs need, with errors in the "op path: system text" form.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pelluvia {

#ifdef _WIN32
using NativeHandle = void*;  // a HANDLE
#else
using NativeHandle = int;    // a file descriptor
#endif

// An open file that closes itself. Files opened here are never inherited by child programs
// unless the process runner hands them over explicitly.
class File {
public:
    File() = default;
    explicit File(NativeHandle handle) : handle_(handle) {}
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const;
    NativeHandle handle() const { return handle_; }
    // Writes every byte of `bytes`, in as many write calls as the system needs; gives a
    // "write <path>: ..." error when that fails.
    MaybeError writeAll(std::string_view bytes) const;
    // Reads up to `size` bytes into `buffer`; 0 at the end of the file. "read <path>: ..." on failure.
    Result<size_t> read(char* buffer, size_t size) const;
    // Makes everything written so far reach the disk; "sync <path>: ..." on failure.
    MaybeError sync() const;

private:
#ifdef _WIN32
    NativeHandle handle_ = nullptr;
#else
    NativeHandle handle_ = -1;
#endif
    std::string path_;
    friend Result<File> openForAppend(const std::string& path);
    friend Result<File> openForReading(const std::string& path);
    friend Result<File> createForWriting(const std::string& path);
    friend Result<File> createNewFile(const std::string& path);
};

// One write call of the system: writes a leading part of `bytes` and gives how many bytes went
// out, or gives the system's error code.
using WriteSome = std::function<std::expected<size_t, uint32_t>(std::string_view bytes)>;

// Hands the bytes not yet written to `writeSome` until every byte is out. A call that fails ends
// the write with "write <path>: <system text>"; a call that writes nothing ends it with the
// system's code for a full disk (`noSpaceCode`), the only reason a file takes no bytes at all.
MaybeError writeEveryByte(std::string_view path, std::string_view bytes, const WriteSome& writeSome,
                          uint32_t noSpaceCode);

// Opens write-only for appending, creating the file with ordinary attributes when it is missing.
Result<File> openForAppend(const std::string& path);

// Opens an existing file for reading; "open <path>: ..." on failure.
Result<File> openForReading(const std::string& path);

// Creates the file, or empties it, and opens it for writing. On POSIX it is readable by its owner
// only: what is written this way (backups) holds the school's records.
Result<File> createForWriting(const std::string& path);

// Creates a file that is not there yet and opens it for writing, never through a link: an
// existing name, a symbolic link or (on Windows) a reparse point there included, is refused
// with "create <path>: ...". POSIX O_CREAT|O_EXCL|O_NOFOLLOW, readable by its owner only;
// Windows CREATE_NEW. For work files in folders that others can write to.
Result<File> createNewFile(const std::string& path);

// Cuts an existing file to no bytes while other programs may hold it open for appending (a
// server writing its log): their next writes start the file again. A link in its place is not
// followed on POSIX. "truncate <path>: ..." on failure.
MaybeError emptyFile(const std::string& path);

// Creates or empties the file and writes `bytes` into it.
MaybeError writeWholeFile(const std::string& path, std::string_view bytes);

// Reads the whole file; "open <path>: ..." or "read <path>: ..." on failure.
Result<std::string> readWholeFile(const std::string& path);

// Creates the folder and every missing parent; an existing folder is success.
// A failure is "mkdir <path>: <system text>".
MaybeError createDirectories(const std::string& path);

// Renames `from` to `to`, replacing a file already there: readers see the old file or the new
// one, never a part. "rename <from> <to>: <system text>" on failure.
MaybeError renameFile(const std::string& from, const std::string& to);

// Renames `from` to `to` only when nothing is at `to`: an existing file (or link) there is never
// replaced, and gives "rename <from> <to>: <system text>" with the system's "exists" code, which
// isAlreadyThere recognises.
MaybeError renameWithoutReplacing(const std::string& from, const std::string& to);
bool isAlreadyThere(const Error& error);

// Removes a file; one that is not there counts as removed. "remove <path>: ..." on failure.
MaybeError removeFile(const std::string& path);

// Makes the names in a folder (a file created or renamed there) reach the disk: fsync of the
// folder on POSIX; nothing on Windows, whose renames here are written through.
MaybeError syncFolder(const std::string& path);

// Copies the bytes of `from` into `to` (created or emptied) and makes them reach the disk.
MaybeError copyFile(const std::string& from, const std::string& to);

// Copies the bytes of `from` into the new file `to`, made by createNewFile, and makes them reach
// the disk.
MaybeError copyToNewFile(const std::string& from, const std::string& to);

struct FolderEntry {
    std::string name;
    bool isFolder = false;
    uint64_t size = 0;     // bytes, for a file
    int64_t modified = 0;  // when it was last written, in seconds since 1970-01-01 UTC
};

// The entries of a folder, without "." and "..", in no particular order.
// "open <path>: ..." when the folder cannot be read.
Result<std::vector<FolderEntry>> listFolder(const std::string& path);

// True when the path exists and is a folder; false for anything else, errors included.
bool dirExists(const std::string& path);

// True when the path is a folder itself: not a symbolic link or (Windows) a junction or other
// reparse point, even one that leads to a folder.
bool isPlainFolder(const std::string& path);

// The full path of the running executable, as the system reports it (links not resolved).
Result<std::string> executablePath();

}  // namespace pelluvia

// The few file operations the programs need, with errors in the "op path: system text" form.
#pragma once

#include <string>
#include <string_view>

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
    // Writes all of `bytes` with one write call; gives a "write <path>: ..." error on failure.
    MaybeError writeAll(std::string_view bytes) const;

private:
#ifdef _WIN32
    NativeHandle handle_ = nullptr;
#else
    NativeHandle handle_ = -1;
#endif
    std::string path_;
    friend Result<File> openForAppend(const std::string& path);
};

// Opens write-only for appending, creating the file with ordinary attributes when it is missing.
Result<File> openForAppend(const std::string& path);

// Creates or empties the file and writes `bytes` into it.
MaybeError writeWholeFile(const std::string& path, std::string_view bytes);

// Reads the whole file; "open <path>: ..." or "read <path>: ..." on failure.
Result<std::string> readWholeFile(const std::string& path);

// Creates the folder and every missing parent; an existing folder is success.
// A failure is "mkdir <path>: <system text>".
MaybeError createDirectories(const std::string& path);

// True when the path exists and is a folder; false for anything else, errors included.
bool dirExists(const std::string& path);

// The full path of the running executable, as the system reports it (links not resolved).
Result<std::string> executablePath();

}  // namespace pelluvia

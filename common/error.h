// Error values: the text a user sees through "%v", what kind of failure it was, and the
// system code behind it, so that callers can test for a cause on data instead of on text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelluvia {

enum class ErrorKind {
    plain,       // a text of our own
    permission,  // the generic "permission denied" error, not tied to a system code
    system,      // a bare system error code (Windows error code or errno)
    path,        // an operation on one path failed: "op path: inner"
    link,        // an operation on two paths failed: "op old new: inner"
    syscall,     // a named system call failed: "call: inner"
    exitStatus,  // a child program ended with a non-zero exit code
};

// Which numbering a system code belongs to. Both kinds exist on both platforms so that the
// rules over them can be tested anywhere.
enum class CodeDomain { none, windows, posix };

struct Error {
    ErrorKind kind = ErrorKind::plain;
    std::string text;
    CodeDomain domain = CodeDomain::none;
    uint32_t code = 0;                    // the system code (system kind) or the exit code
    std::shared_ptr<const Error> inner;   // set for path, link and syscall errors
};

// Procedures give an error or nothing.
using MaybeError = std::optional<Error>;
template <class T>
using Result = std::expected<T, Error>;

Error plainError(std::string text);
Error permissionError();  // text "permission denied"
// A system code of this platform (GetLastError() on Windows, errno on POSIX) with the system's text.
Error systemError(uint32_t code);
// A system code with a text given by the caller (tests, and codes of the other platform).
Error systemError(CodeDomain domain, uint32_t code, std::string text);
Error pathError(std::string_view op, std::string_view path, Error inner);
Error linkError(std::string_view op, std::string_view oldPath, std::string_view newPath, Error inner);
Error syscallError(std::string_view call, Error inner);
// "exit status N" below 65536, "exit status 0x<lower-case hex>" from there on.
Error exitStatusError(uint32_t exitCode);

// The text the system has for one of its error codes: FormatMessageW (US English first, then the
// default language, trailing line breaks removed, "winapi error #N" when there is none) on
// Windows, strerror on POSIX.
std::string systemMessage(uint32_t code);

// True when the error means access denied: path, link and system-call errors are unwrapped one
// level, then the generic permission error, Windows code 5 (ERROR_ACCESS_DENIED) and the portable
// EACCES and EPERM count.
bool isAccessDenied(const Error& error);

// True when the error means that the file or a folder of its path is not there, unwrapped as
// isAccessDenied does: Windows codes 2 and 3 (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND), and
// the portable ENOENT and ENOTDIR.
bool isNotFound(const Error& error);

}  // namespace pelluvia

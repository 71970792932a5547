/*
 * Builds the error values and answers questions about their cause. System errors hold a numbering
 * domain and a code; path, link and system-call errors wrap another error, repeat its text behind
 * their own and leave their own code at 0. The tests therefore look through one wrapper to the
 * inner error before comparing codes, and do not look at the text.
 */
#include "common/error.h"

#include <cerrno>

#include "common/text.h"

namespace pelluvia {

namespace {

// Takes over the inner error and shares it as const, so copies of the outer error point to the
// same cause.
Error wrapped(ErrorKind kind, std::string text, Error inner) {
    Error error;
    error.kind = kind;
    error.text = std::move(text);
    error.inner = std::make_shared<const Error>(std::move(inner));
    return error;
}

}  // namespace

Error plainError(std::string text) {
    return Error{ErrorKind::plain, std::move(text), CodeDomain::none, 0, nullptr};
}

Error permissionError() {
    return Error{ErrorKind::permission, "permission denied", CodeDomain::none, 0, nullptr};
}

Error systemError(CodeDomain domain, uint32_t code, std::string text) {
    return Error{ErrorKind::system, std::move(text), domain, code, nullptr};
}

Error pathError(std::string_view op, std::string_view path, Error inner) {
    // The text must be built before inner is moved away below. Operation "open" on "a.txt" with
    // inner text "denied" reads "open a.txt: denied".
    std::string text = std::string(op) + " " + std::string(path) + ": " + inner.text;
    return wrapped(ErrorKind::path, std::move(text), std::move(inner));
}

Error linkError(std::string_view op, std::string_view oldPath, std::string_view newPath, Error inner) {
    std::string text =
        std::string(op) + " " + std::string(oldPath) + " " + std::string(newPath) + ": " + inner.text;
    return wrapped(ErrorKind::link, std::move(text), std::move(inner));
}

Error syscallError(std::string_view call, Error inner) {
    std::string text = std::string(call) + ": " + inner.text;
    return wrapped(ErrorKind::syscall, std::move(text), std::move(inner));
}

Error exitStatusError(uint32_t exitCode) {
    // Large codes are easier to recognise in hex: 3 gives "exit status 3", 3221225477 gives "exit
    // status 0xc0000005".
    std::string text = exitCode < 65536 ? "exit status " + std::to_string(exitCode)
                                        : "exit status 0x" + hexDigits(exitCode, false);
    return Error{ErrorKind::exitStatus, std::move(text), CodeDomain::none, exitCode, nullptr};
}

namespace {

// The system error behind a path, link or system-call error (one level down), or the error itself.
const Error& causeOf(const Error& error) {
    // Only one level is taken off, so a path error around a system-call error yields the
    // system-call error, for which both tests below answer false. The reference lives no longer
    // than the error passed in.
    if ((error.kind == ErrorKind::path || error.kind == ErrorKind::link || error.kind == ErrorKind::syscall) &&
        error.inner) {
        return *error.inner;
    }
    return error;
}

}  // namespace

bool isAccessDenied(const Error& error) {
    const Error& cause = causeOf(error);
    switch (cause.kind) {
    case ErrorKind::permission:
        return true;
    case ErrorKind::system:
        // The domain is checked before the code because the numberings overlap: 5 means access
        // denied on Windows but something else as an errno.
        if (cause.domain == CodeDomain::windows) return cause.code == 5;  // ERROR_ACCESS_DENIED
        if (cause.domain == CodeDomain::posix) return cause.code == EACCES || cause.code == EPERM;
        return false;
    default:
        return false;
    }
}

bool isNotFound(const Error& error) {
    const Error& cause = causeOf(error);
    if (cause.kind != ErrorKind::system) return false;
    if (cause.domain == CodeDomain::windows) return cause.code == 2 || cause.code == 3;  // file, path not found
    // ENOTDIR counts too: it arises when a parent in the path is a file, so nothing can exist
    // below it.
    if (cause.domain == CodeDomain::posix) return cause.code == ENOENT || cause.code == ENOTDIR;
    return false;
}

}  // namespace pelluvia

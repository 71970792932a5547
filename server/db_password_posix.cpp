/*
 * Draws passwords from the kernel's random source and creates, finds and reads private files with
 * plain POSIX calls. File takes each descriptor as soon as it is open, while the raw number stays
 * in use for the calls that follow. A getrandom, write or read cut short by a signal (EINTR) is
 * repeated instead of failing the start.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "server/db_password.h"

namespace pelluvia {

Result<std::string> newRandomPassword() {
    std::string password;
    // Bytes of 248 and above are dropped, so 64 bytes give about 62 characters on average and one
    // round is usually enough. The loop covers a short or unlucky draw.
    while (password.size() < 40) {
        char bytes[64];
        const ssize_t got = getrandom(bytes, sizeof(bytes), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(syscallError("getrandom", systemError(errno)));
        }
        password += passwordCharacters(std::string_view(bytes, static_cast<size_t>(got)));
    }
    return password.substr(0, 40);
}

MaybeError createPrivateFile(const std::string& path, std::string_view bytes) {
    // O_EXCL with O_CREAT fails on any name already there, a link included, and never follows one.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return pathError("open", path, systemError(errno));
    File file(fd);
    // The mode asked for is narrowed by the umask only; fchmod makes it exactly 0600.
    if (fchmod(fd, 0600) != 0) return pathError("chmod", path, systemError(errno));
    MaybeError error = writeEveryByte(path, bytes, [fd](std::string_view rest) -> std::expected<size_t, uint32_t> {
        for (;;) {
            const ssize_t written = write(fd, rest.data(), rest.size());
            if (written >= 0) return static_cast<size_t>(written);
            if (errno != EINTR) return std::unexpected(static_cast<uint32_t>(errno));
        }
    }, ENOSPC);
    // The caller sets the password on the server after this returns, so the bytes must outlast a
    // crash from here on.
    if (!error && fsync(fd) != 0) error = pathError("sync", path, systemError(errno));
    // After a failed write or sync the name must be free again: a partial file would make the next
    // O_EXCL create fail and could be read as a password.
    if (error) (void)unlink(path.c_str());
    return error;
}

bool somethingAt(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself; stat would miss one that leads nowhere.
    return lstat(path.c_str(), &info) == 0;
}

Result<std::string> readPrivateFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(pathError("open", path, systemError(errno)));
    File file(fd);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got == 0) return text;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(pathError("read", path, systemError(errno)));
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace pelluvia

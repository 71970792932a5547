#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "backup/backup_lock.h"

namespace pelluvia {

Result<File> openBackupLockFile(const std::string& path) {
    // Close-on-exec, and the process runner closes every other descriptor: no child ever holds
    // the lock. Never through a link. Read-only when another account's file cannot be written:
    // flock works on it all the same, only the note is not written.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(pathError("open", path, systemError(errno)));
    return File(fd);
}

Result<bool> tryLockBackupLockFile(const File& file, const std::string& path) {
    for (;;) {
        if (flock(file.handle(), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        return std::unexpected(pathError("flock", path, systemError(errno)));
    }
}

MaybeError writeBackupLockText(const File& file, std::string_view text) {
    if (ftruncate(file.handle(), 0) != 0) return systemError(errno);
    if (pwrite(file.handle(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return systemError(errno);
    }
    return std::nullopt;
}

std::string readBackupLockText(const File& file) {
    char buffer[512];
    const ssize_t got = pread(file.handle(), buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

std::string currentProcessId() {
    return std::to_string(getpid());
}

}  // namespace pelluvia

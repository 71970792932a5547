#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.h"
#include "server/single_instance.h"

namespace pelluvia {

namespace {

// Takes a flock (`operation`, without waiting) on the file `name` in `dataRoot`: true when taken,
// and then held until the process ends (or `keep` is false); false when another process holds it.
Result<bool> lockFile(const std::string& dataRoot, const char* name, int operation, bool keep) {
    const std::string lockPath = joinPath({dataRoot, name});
    // Read-only is enough for flock, and opens a lock file another account created as well.
    // Close-on-exec, and the runner closes every other descriptor too: no child holds the lock.
    const int fd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(pathError("open", lockPath, systemError(errno)));
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) {
            if (!keep) close(fd);
            return true;
        }
        if (errno == EINTR) continue;
        const int code = errno;
        close(fd);
        if (code == EWOULDBLOCK) return false;
        return std::unexpected(pathError("flock", lockPath, systemError(code)));
    }
}

}  // namespace

Result<bool> claimDataFolder(const std::string& dataRoot) {
    return lockFile(dataRoot, "launcher.lock", LOCK_EX, true);
}

MaybeError holdStoppingMark(const std::string& dataRoot) {
    const Result<bool> held = lockFile(dataRoot, "launcher.stopping", LOCK_EX, true);
    if (!held) return held.error();
    return std::nullopt;
}

bool isStopping(const std::string& dataRoot) {
    const Result<bool> free = lockFile(dataRoot, "launcher.stopping", LOCK_SH, false);
    return free && !*free;
}

MaybeError holdRestoringMark(const std::string& dataRoot) {
    const Result<bool> held = lockFile(dataRoot, "launcher.restoring", LOCK_EX, true);
    if (!held) return held.error();
    if (!*held) return plainError("another restore holds " + joinPath({dataRoot, "launcher.restoring"}));
    return std::nullopt;
}

bool isRestoring(const std::string& dataRoot) {
    const Result<bool> free = lockFile(dataRoot, "launcher.restoring", LOCK_SH, false);
    return free && !*free;
}

std::string dataFolderKey(const std::string& dataRoot) {
    return dataRoot;
}

std::string ordinalUpperCase(std::string_view text) {
    return std::string(text);
}

void showRunningLauncher() {}

}  // namespace pelluvia

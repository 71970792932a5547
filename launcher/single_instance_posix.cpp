#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.h"
#include "launcher/single_instance.h"

namespace pelluvia {

Result<bool> claimDataFolder(const std::string& dataRoot) {
    const std::string lockPath = joinPath({dataRoot, "launcher.lock"});
    // Read-only is enough for flock, and opens a lock file another account created as well.
    // Close-on-exec, and the runner closes every other descriptor too: no child holds the lock.
    const int fd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(pathError("open", lockPath, systemError(errno)));
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // held until the process ends
        if (errno == EINTR) continue;
        const int code = errno;
        close(fd);
        if (code == EWOULDBLOCK) return false;
        return std::unexpected(pathError("flock", lockPath, systemError(code)));
    }
}

void showRunningLauncher() {}

}  // namespace pelluvia

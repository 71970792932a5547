/*
 * Answers the program search's questions about real files through POSIX calls that follow symbolic
 * links, a path that stat cannot reach counting as a plain no.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "server/command_line.h"

namespace pelluvia {

bool isFileNotFolder(const std::string& path) {
    struct stat status{};
    return stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool isExecutableFile(const std::string& path) {
    struct stat status{};
    // The S_ISREG test comes first because a folder usually carries execute permission too, so
    // access alone would accept it.
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool isSameFile(const std::string& first, const std::string& second) {
    struct stat a{};
    struct stat b{};
    if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
    // An inode number is unique only within its device, so both must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<std::string> currentFolder() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        return std::unexpected(syscallError("getcwd", systemError(static_cast<uint32_t>(errno))));
    }
    return std::string(buffer);
}

}  // namespace pelluvia

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/folders.h"

namespace pelluvia {

namespace {

// The path and the code of the first failure of a removal (nftw's callback has no context).
thread_local std::string failedPath;
thread_local int failedCode = 0;

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    const int result = type == FTW_DP ? rmdir(path) : unlink(path);
    if (result != 0 && errno != ENOENT) {
        failedPath = path;
        failedCode = errno;
        return 1;
    }
    return 0;
}

}  // namespace

MaybeError removeFolder(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    failedCode = 0;
    // Depth first, links never followed: a link inside is unlinked, never entered.
    if (nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        if (failedCode != 0) return pathError("remove", failedPath, systemError(static_cast<uint32_t>(failedCode)));
        return pathError("remove", path, systemError(static_cast<uint32_t>(errno)));
    }
    return std::nullopt;
}

Result<uint64_t> fileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::unexpected(pathError("stat", path, systemError(errno)));
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace pelluvia

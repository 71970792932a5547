/*
 * Asks statvfs about the file system behind a path and turns its block count into bytes.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "common/disk_space.h"

namespace pelluvia {

Result<uint64_t> freeDiskSpace(const std::string& path) {
    struct statvfs info{};
    if (statvfs(path.c_str(), &info) != 0) return std::unexpected(pathError("statvfs", path, systemError(errno)));
    // f_bavail leaves out blocks reserved for root; widening it first keeps the product in 64
    // bits.
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace pelluvia

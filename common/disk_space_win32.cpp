/*
 * Asks Windows for the bytes free to the calling user, which a disk quota can make fewer than the
 * disk's total free space.
 */
#include <windows.h>

#include "common/disk_space.h"
#include "common/text.h"

namespace pelluvia {

Result<uint64_t> freeDiskSpace(const std::string& path) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(wide(path).c_str(), &available, nullptr, nullptr)) {
        return std::unexpected(pathError("GetDiskFreeSpaceEx", path, systemError(GetLastError())));
    }
    return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace pelluvia

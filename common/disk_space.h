// The free space of a disk.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace pelluvia {

// The bytes this account may still write on the disk that holds `path` (a folder that exists).
Result<uint64_t> freeDiskSpace(const std::string& path);

}  // namespace pelluvia

// Keeping the servers' output logs bounded: a log over its limit is set aside before it is
// opened again, and only the three newest set-aside files are kept.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace pelluvia {

inline constexpr uint64_t serverLogLimit = 16 * 1024 * 1024;

// When the file at `path` holds more than `limit` bytes: "<path>.2" moves to "<path>.3" (the
// ".3" there before is gone), ".1" to ".2", and the file itself to ".1", so the next open
// starts a new file. A missing file, or one within the limit, is left alone. The first rename
// that fails ends the rotation with its error.
MaybeError rotateLog(const std::string& path, uint64_t limit = serverLogLimit);

}  // namespace pelluvia

// Keeping the servers' output logs bounded: a log over its limit is set aside before it is
// opened again, and, while the servers run, by the launcher as soon as it passes the limit; only
// the three newest set-aside files are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace pelluvia {

inline constexpr uint64_t serverLogLimit = 16 * 1024 * 1024;

// When the file at `path` holds more than `limit` bytes: "<path>.2" moves to "<path>.3" (the
// ".3" there before is gone), ".1" to ".2", and the file itself to ".1", so the next open
// starts a new file. A missing file, or one within the limit, is left alone. The first rename
// that fails ends the rotation with its error.
MaybeError rotateLog(const std::string& path, uint64_t limit = serverLogLimit);

// The same for a log a running server holds open for appending, which a rename would not take
// from it: ".2" and ".1" move on as above, the bytes of the file are copied to "<path>.1", and the
// file is emptied; the server's next write starts it again. What the server writes between the
// end of the copy and the emptying (a few microseconds) is lost. A copy that fails (a full disk)
// is removed again and the log is left as it is, to be tried again later.
MaybeError rotateOpenLog(const std::string& path, uint64_t limit = serverLogLimit);

// How often the launcher looks at the size of the servers' logs while it runs.
inline constexpr std::chrono::seconds serverLogCheckInterval{2};

// Starts a thread of its own that, every serverLogCheckInterval until the launcher ends, sets
// each of the logs aside with rotateOpenLog when it has passed its limit. The servers write their
// logs themselves, so a launcher that has ended (or hangs) never holds a server up, and a server
// that outlives it keeps its log. A failure is logged once, until a rotation of that log works
// again.
void keepServerLogsBounded(std::vector<std::string> paths);

}  // namespace pelluvia

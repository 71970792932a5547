// Whole folders: copying one with everything in it, removing one, and the size of a file.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace pelluvia {

// Copies the folder `from` with every file and folder in it to `to`, which must not exist yet,
// each file made to reach the disk. Gives the number of bytes copied. A folder nested deeper than
// 64 levels (a link that leads back up, say) ends the copy with an error.
Result<uint64_t> copyFolder(const std::string& from, const std::string& to);

// Removes the folder with everything in it; a folder that is not there counts as removed. Links
// inside it (symbolic links, junctions) are removed themselves, never what they lead to.
MaybeError removeFolder(const std::string& path);

// The size of a file in bytes; "stat <path>: ..." when it cannot be read.
Result<uint64_t> fileSize(const std::string& path);

}  // namespace pelluvia

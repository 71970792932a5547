/*
 * Copies a folder tree: copyInto makes the target folder, lists the source, copies its files and
 * calls itself for each folder, adding file sizes to one counter shared by all levels. The first
 * error ends the copy and leaves what was already copied in place.
 */
#include "common/folders.h"

#include "common/files.h"
#include "common/paths.h"

namespace pelluvia {

namespace {

constexpr int deepestFolder = 64;

MaybeError copyInto(const std::string& from, const std::string& to, int depth, uint64_t& bytes) {
    // The top folder has depth 0, so depth 64 is still copied and 65 is refused.
    if (depth > deepestFolder) return pathError("copy", from, plainError("folders nested too deep"));
    if (MaybeError error = createDirectories(to)) return error;
    Result<std::vector<FolderEntry>> entries = listFolder(from);
    if (!entries) return entries.error();
    for (const FolderEntry& entry : *entries) {
        const std::string source = joinPath({from, entry.name});
        const std::string target = joinPath({to, entry.name});
        if (entry.isFolder) {
            if (MaybeError error = copyInto(source, target, depth + 1, bytes)) return error;
            continue;
        }
        if (MaybeError error = copyFile(source, target)) return error;
        bytes += entry.size;
    }
    return std::nullopt;
}

}  // namespace

Result<uint64_t> copyFolder(const std::string& from, const std::string& to) {
    uint64_t bytes = 0;
    if (MaybeError error = copyInto(from, to, 0, bytes)) return std::unexpected(*error);
    return bytes;
}

}  // namespace pelluvia

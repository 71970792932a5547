/*
 * Writes and copies whole files on top of partial reads and writes. Both copy functions open the
 * source first, so a missing source leaves the target untouched, and then share one loop; they
 * differ only in how the target is opened.
 */
#include "common/files.h"

#include <algorithm>

namespace pelluvia {

MaybeError writeEveryByte(std::string_view path, std::string_view bytes, const WriteSome& writeSome,
                          uint32_t noSpaceCode) {
    while (!bytes.empty()) {
        const std::expected<size_t, uint32_t> written = writeSome(bytes);
        if (!written) return pathError("write", path, systemError(written.error()));
        // Zero bytes without an error would repeat this loop forever, so it is reported as a full
        // disk.
        if (*written == 0) return pathError("write", path, systemError(noSpaceCode));
        // A short write leaves the rest for the next round: 4 of 10 bytes written leaves 6. The
        // minimum keeps the count within the view.
        bytes.remove_prefix(std::min(*written, bytes.size()));
    }
    return std::nullopt;
}

namespace {

MaybeError copyBytes(const File& source, const File& target) {
    std::string buffer(1 << 20, '\0');
    for (;;) {
        const Result<size_t> got = source.read(buffer.data(), buffer.size());
        if (!got) return got.error();
        if (*got == 0) break;
        if (MaybeError error = target.writeAll(std::string_view(buffer.data(), *got))) return error;
    }
    // Syncing last lets a failure to flush the data fail the copy as well.
    return target.sync();
}

}  // namespace

MaybeError copyFile(const std::string& from, const std::string& to) {
    Result<File> source = openForReading(from);
    if (!source) return source.error();
    Result<File> target = createForWriting(to);
    if (!target) return target.error();
    return copyBytes(*source, *target);
}

MaybeError copyToNewFile(const std::string& from, const std::string& to) {
    Result<File> source = openForReading(from);
    if (!source) return source.error();
    Result<File> target = createNewFile(to);
    if (!target) return target.error();
    return copyBytes(*source, *target);
}

}  // namespace pelluvia

#include "common/files.h"

#include <algorithm>

namespace pelluvia {

MaybeError writeEveryByte(std::string_view path, std::string_view bytes, const WriteSome& writeSome,
                          uint32_t noSpaceCode) {
    while (!bytes.empty()) {
        const std::expected<size_t, uint32_t> written = writeSome(bytes);
        if (!written) return pathError("write", path, systemError(written.error()));
        if (*written == 0) return pathError("write", path, systemError(noSpaceCode));
        bytes.remove_prefix(std::min(*written, bytes.size()));
    }
    return std::nullopt;
}

}  // namespace pelluvia

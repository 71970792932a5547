#include "server/log_rotation.h"

#include "common/files.h"
#include "common/folders.h"

namespace pelluvia {

namespace {

constexpr int keptLogs = 3;

std::string numbered(const std::string& path, int number) {
    return number == 0 ? path : path + "." + std::to_string(number);
}

}  // namespace

MaybeError rotateLog(const std::string& path, uint64_t limit) {
    const Result<uint64_t> size = fileSize(path);
    if (!size || *size <= limit) return std::nullopt;
    for (int number = keptLogs - 1; number >= 0; --number) {
        const std::string from = numbered(path, number);
        if (number > 0 && !fileSize(from)) continue;  // no such older log yet
        if (MaybeError error = renameFile(from, numbered(path, number + 1))) return error;
    }
    return std::nullopt;
}

}  // namespace pelluvia

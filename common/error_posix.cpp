/*
 * Gives errno values their strerror text and tags them as posix, which the cause tests rely on.
 */
#include <cstring>

#include "common/error.h"

namespace pelluvia {

std::string systemMessage(uint32_t code) {
    return std::strerror(static_cast<int>(code));
}

Error systemError(uint32_t code) {
    return systemError(CodeDomain::posix, code, systemMessage(code));
}

}  // namespace pelluvia

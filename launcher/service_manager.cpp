/*
 * Matches process ids as text: for 412, neither "0412" nor "412 " passes.
 */
#include "launcher/service_manager.h"

#include <string>

namespace pelluvia {

bool startedByServiceManager(std::optional<std::string_view> execPid, uint32_t ownPid) {
    return execPid && *execPid == std::to_string(ownPid);
}

}  // namespace pelluvia

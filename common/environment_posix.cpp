/*
 * Reads the environment and the host name through the C library and returns copies, so callers
 * hold no pointers into the environment.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/environment.h"

extern char** environ;

namespace pelluvia {

std::optional<std::string> getEnvironmentVariable(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> environmentEntries() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::string computerName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so the name is terminated even when it is cut.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

}  // namespace pelluvia

/*
 * Names the effective user's account, or gives its numeric id, which chown also accepts.
 */
#include <pwd.h>
#include <unistd.h>

#include "server/log.h"

namespace pelluvia {

std::string currentUserName() {
    if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr) {
        return entry->pw_name;
    }
    return std::to_string(geteuid());
}

}  // namespace pelluvia

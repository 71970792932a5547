#include "server/log.h"

namespace pelluvia {

// The Windows advice grants the rights to a well-known group and names no account.
std::string currentUserName() {
    return "";
}

}  // namespace pelluvia

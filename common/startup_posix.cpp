// Preparing the main thread on POSIX: nothing lives there that needs it.
#include "common/startup.h"

namespace pelluvia {

void initMainThread() {}

}  // namespace pelluvia

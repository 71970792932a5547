// Preparing the main thread on POSIX: nothing lives there that needs it.
#include "desktop/startup.h"

namespace pelluvia {

void initMainThread() {}

}  // namespace pelluvia

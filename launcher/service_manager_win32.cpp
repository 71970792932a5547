#include "launcher/service_manager.h"

namespace pelluvia {

bool runsUnderServiceManager() {
    return false;
}

}  // namespace pelluvia

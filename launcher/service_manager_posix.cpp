#include "launcher/service_manager.h"

#include "common/environment.h"

namespace pelluvia {

bool runsUnderServiceManager() {
    return !getEnvironmentVariable("INVOCATION_ID").value_or("").empty();
}

}  // namespace pelluvia

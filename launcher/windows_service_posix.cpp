#include "launcher/windows_service.h"

namespace pelluvia {

// systemd runs the console program; there is no other service front end here.
void runAsWindowsService(LaunchSequence launchSequence) {
    launchSequence(consoleFrontEnd());
    __builtin_unreachable();
}

bool runsAsWindowsService() {
    return false;
}

ServiceState windowsServiceState() {
    return ServiceState::notInstalled;
}

}  // namespace pelluvia

#include "launcher/service_manager.h"

namespace pelluvia {

// Windows services are not what the launcher runs as: it is always a program of a signed-in user.
bool runsUnderServiceManager() {
    return false;
}

void takeNotificationSocket() {}

void notifyReady() {}

void notifyStopping() {}

void notifyStatus(const std::string&) {}

void notifyWatchdog() {}

}  // namespace pelluvia

/*
 * Fills in the front end for a console or systemd start: the service manager test decides between
 * window and service, while the notify functions and setupCtrlHandler are only stored here, for
 * the launch sequence to call.
 */
#include "launcher/front_end.h"

#include "launcher/service_manager.h"
#include "server/shutdown.h"

namespace pelluvia {

FrontEnd consoleFrontEnd() {
    FrontEnd frontEnd;
    frontEnd.showsWindow = !runsUnderServiceManager();
    frontEnd.runsAsService = runsUnderServiceManager();
    frontEnd.stopsWithSession = true;
    frontEnd.reportReady = notifyReady;
    frontEnd.reportStopping = notifyStopping;
    frontEnd.watchReports.status = notifyStatus;
    frontEnd.watchReports.healthy = notifyWatchdog;
    frontEnd.takeStopRequests = setupCtrlHandler;
    return frontEnd;
}

}  // namespace pelluvia

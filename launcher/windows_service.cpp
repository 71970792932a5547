/*
 * Ends a launcher started by hand when the service is installed, with exit code 0 if it runs and 1
 * if stopped.
 */
#include "launcher/windows_service.h"

#include <string>

#include "desktop/message_box.h"
#include "launcher/app_window.h"
#include "server/console.h"
#include "server/layout.h"
#include "server/shutdown.h"

namespace pelluvia {

void leaveTheServersToTheWindowsService() {
    switch (windowsServiceState()) {
    case ServiceState::notInstalled:
        return;
    // Covers a service still starting or stopping too: windowsServiceState reports every state but
    // SERVICE_STOPPED as running.
    case ServiceState::running:
        printLine(runsAsServiceLine);
        openBrowser(std::string(LaunchLayout::appURL));
        endProcess(0);
    case ServiceState::stopped:
        printLine(serviceStoppedLine);
        messageBox("Pelluvia Server is not running", serviceStoppedLine);
        endProcess(1);
    }
}

}  // namespace pelluvia

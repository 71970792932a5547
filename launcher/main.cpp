// pelluvia-launcher: brings up the school's database server and web server from the folders
// beside this executable, shows the application, and stops both servers when it is told to.
// The same numbered steps run for every front end (launcher/front_end.h): a console program
// (started by hand or at sign-in), a systemd service and the Windows service PelluviaServer
// (launcher/windows_service.h).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backup/automatic.h"
#include "backup/restore.h"
#include "common/environment.h"
#include "common/files.h"
#include "desktop/startup.h"
#include "launcher/app_window.h"
#include "launcher/banner.h"
#include "launcher/front_end.h"
#include "launcher/service_manager.h"
#include "launcher/session_end.h"
#include "launcher/windows_service.h"
#include "server/console.h"
#include "server/database.h"
#include "server/db_password.h"
#include "server/db_upgrade.h"
#include "server/layout.h"
#include "server/leftovers.h"
#include "server/log.h"
#include "server/log_rotation.h"
#include "server/shutdown.h"
#include "server/single_instance.h"
#include "server/supervisor.h"
#include "server/web_server.h"
#include "webview/webview_host.h"

using namespace pelluvia;

namespace {

[[noreturn]] void runLaunchSequence(const FrontEnd& frontEnd) {
    // The window and the error dialog live on this thread.
    initMainThread();

    // A console that has gone (a pipe whose reader has ended) only makes console writes fail.
    ignoreLostConsole();

    // The service manager's notification socket is the launcher's alone: no child inherits it.
    takeNotificationSocket();

    // Under a service manager a stop may come during the start: it waits for the handler of step 15.
    const bool nobodyToShow = !frontEnd.showsWindow;
    if (frontEnd.runsAsService) holdStopSignals();

    // 1. Find the executable.
    Result<std::string> exePath = executablePath();
    must("find my own install location", exePath ? MaybeError() : MaybeError(exePath.error()));

    // 2.-4. and 8. Derive every folder, file and program path from the executable's folder and
    // ProgramData.
    const LaunchLayout layout = deriveLayout(*exePath, getEnvironmentVariable("ProgramData"));

    // 4b. While the Windows service runs the servers, a launcher started by hand opens the
    // application and ends; with the service stopped it says how to start it. The service's data
    // folder is not this account's to use.
    if (!frontEnd.runsAsService) leaveTheServersToTheWindowsService();

    // 5. Create the logs folder, and with it the data folder.
    mustWritable("create its data folder", layout.dataRoot, createDirectories(layout.logsDir));

    // 6. Open the launcher log; without it the run goes on silently.
    openLog(layout.launcherLog);

    // 6b. One launcher per data folder: a second one leaves the running one's servers alone and ends.
    endIfAlreadyRunning(layout.dataRoot);

    // 7. Mark the start of this run in the log.
    logf(std::string(40, '='));
    logf("Pelluvia Server starting. Install dir: %s", layout.installDir);

    // 9. A first run is one that finds no database system folder yet.
    const bool firstRun = isFirstRun(layout);

    // 9b. Servers an earlier run of this installation left running are stopped first.
    stopLeftovers(layout);

    // 9b2. Database servers that killed backup commands left running are stopped, and a restore
    // that was cut off (killed, a power cut) is undone: the server never starts on half-restored
    // data.
    undoCutOffRestore(layout);

    // 9c. Both ports must be free now: the launcher never works with another program's server.
    mustHaveFreePorts();

    // 9d. An older database engine never starts on the school's data; a newer one gets a copy of
    // the stopped data folder first.
    const DatabaseUpgrade upgrade = checkDatabaseVersion(layout, firstRun);

    // 9e. The database password the data folder keeps, if any: one that cannot be read ends the
    // start before the database server is up.
    const std::optional<KeptPassword> keptPassword = readKeptPassword(layout);

    // 9f. The window's web engine starts, hidden, in the pauses of the waits for the servers, and
    // gets ready while they start. Under the service manager nobody is there to see a window
    // (steps 13 and 14).
    AppWindowStart appWindowStart = nobodyToShow ? AppWindowStart() : startAppWindow(layout.dataRoot);

    // 9g. The servers write their own logs; while the launcher runs, a log that passes its limit
    // is set aside at once, not only at the next start: a service runs for months.
    keepServerLogsBounded({layout.mysqldLog, layout.phpLog, layout.apacheErrorLog, layout.apacheAccessLog});

    // 10. The database server, answering on 127.0.0.1:33069.
    RunningServer mysqld = startDatabase(layout, firstRun);

    // 10a. As a service, a database without a password gets one now; a folder with a password
    // keeps it, and a desktop start on a folder without one leaves it as it is.
    protectDatabase(layout, keptPassword, frontEnd.runsAsService);

    // 10b. After a newer engine: its upgrade tool.
    upgradeDatabase(layout, upgrade);

    // 11. The web server, answering on port 8080: Apache with PHP where the runtime holds it.
    WebServer web = startWebServer(layout);

    // 11b. The application answers: the service manager, when there is one, may go on.
    frontEnd.reportReady();

    // 12. Tell the user where the application can be reached.
    printBanner(localLanIP());

    // 12a. From now on both servers are watched: one that ends, or stops answering, is started
    // again; one that keeps ending stops the launcher in order (`stop`, below) with a status of its
    // own.
    // The launcher's window says so while a server is being started again.
    std::function<void()> stop;
    WatchReports watchReports = frontEnd.watchReports;
    watchReports.windowNote = setUnreachableNote;
    Supervisor supervisor(layout, std::move(mysqld), std::move(web), watchReports, [&stop] { stop(); });

    // 12b. Back up the school's data now when the newest backup is old, or the database was just
    // upgraded, and check again every day, on a thread of its own; not while the database server
    // is being started again.
    AutomaticBackups backups(layout, upgrade.due, [&supervisor] { return supervisor.databaseServes(); });

    // 13. A first run opens the setup page. Under the service manager nobody is there to see a
    // window or a browser: the journal names the page instead.
    std::string openURL(LaunchLayout::appURL);
    if (firstRun) {
        printLine(nobodyToShow ? "First run \u2014 set Pelluvia up at http://localhost:8080/install/"
                               : "First run \u2014 opening the setup page...");
        openURL = LaunchLayout::setupURL;
    }

    // The one stop of both servers, whichever way it is asked for: the watch ends first (a start
    // again under way finishes), then a backup under way, and a start meanwhile is told that this
    // launcher is stopping.
    Shutdown shutdown(layout.mysqladminPath, clientOptionArguments(layout), &supervisor.web(),
                      &supervisor.database().process, [&frontEnd, &layout] {
                          frontEnd.reportStopping();
                          markStopping(layout.dataRoot);
                      });
    stop = [&supervisor, &backups, &shutdown] {
        supervisor.stopWatching();
        backups.stop();
        shutdown();
    };

    // 13a. The watch of both servers begins.
    supervisor.start();

    // 13b. From here to the end, the end of the user's session stops both servers first. A Windows
    // service outlives every session.
    if (frontEnd.stopsWithSession) watchSessionEnd(stop);

    // 14. Show the application in its own window, or else in the default browser. The window's
    // libraries start threads of their own: stop signals must wait for the handler of step 15.
    holdStopSignals();
    std::unique_ptr<WebWindow> appWindow =
        nobodyToShow ? nullptr : openAppWindow(std::move(appWindowStart), openURL);
    if (!appWindow && !nobodyToShow) {
        printLine("Could not open Pelluvia in its own window (see launcher.log) \u2014 opening it in your default "
                  "browser instead.");
        openBrowser(openURL);
    }

    // 15. From now on a console event (a Windows service: its stop control) stops both servers and
    // ends the launcher.
    frontEnd.takeStopRequests(stop);

    // 16. Run until the window is closed, or without a window until a console event.
    if (!appWindow) waitForStop();
    appWindow->run();
    stop();
    endProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
    // The service control manager starts the service PelluviaServer with serviceArgument: the
    // Windows service's front end runs the steps.
    if (argc == 2 && std::string_view(argv[1]) == serviceArgument) runAsWindowsService(runLaunchSequence);

    // From a console, the sign-in or systemd (a service with nobody to show a window to).
    runLaunchSequence(consoleFrontEnd());
}

// The front end of the launch sequence: what differs between the ways the launcher runs. A
// console program (started by hand or at sign-in), a systemd service and the Windows service run
// the same numbered steps (launcher/main.cpp); only their front ends differ.
#pragma once

#include <functional>

#include "server/supervisor.h"

namespace pelluvia {

// What differs between the ways the launcher runs.
struct FrontEnd {
    // Somebody may be at this computer's screen: the application opens in its window (or the
    // browser). False under a service manager, where nobody sees a window or a browser.
    bool showsWindow = true;

    // A service manager runs the launcher (systemd or Windows): the servers serve the school
    // whoever is signed in, and the database gets its own password.
    bool runsAsService = false;

    // The launcher belongs to a session: the end of the user's session stops both servers. False
    // for a Windows service, which outlives every session and is stopped through its controls.
    bool stopsWithSession = true;

    // Called once the application answers on port 8080.
    std::function<void()> reportReady;

    // Called once when the stop begins, before anything is stopped.
    std::function<void()> reportStopping;

    // What the watch of the servers reports while they run: systemd gets its status line and
    // its watchdog, the Windows service's event log each server that ended or came back.
    WatchReports watchReports;

    // From step 15 on: hands `stop` (the one stop of both servers) to whatever asks for it
    // (console events and stop signals, or the Windows service's stop controls).
    std::function<void(std::function<void()> stop)> takeStopRequests;
};

// The front end of a launcher started from a console, the sign-in or systemd: a window unless
// systemd runs it; readiness and the stop told to systemd when there is one; console events and
// signals stop it.
FrontEnd consoleFrontEnd();

}  // namespace pelluvia

// Running as a system service: whether the system's service manager started the launcher, and
// what the launcher tells it about its start and its stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelluvia {

// The rule of runsUnderServiceManager over the value of SYSTEMD_EXEC_PID (none when unset) and
// the launcher's own process id: the value must be that id in decimal, nothing else.
bool startedByServiceManager(std::optional<std::string_view> execPid, uint32_t ownPid);

// True when the system's service manager started the launcher itself: systemd sets
// SYSTEMD_EXEC_PID to the process id of the program it starts for a unit, and that is the
// launcher's own. A launcher started from a shell inside some unit inherits the variable with
// another process id, and INVOCATION_ID, which every process of a unit inherits, is not looked
// at. Always false on Windows. Nobody sees a window or a browser there.
bool runsUnderServiceManager();

// Takes the service manager's notification socket (NOTIFY_SOCKET) out of the environment and
// keeps it for notifyReady and notifyStopping: the children must not inherit it, or the
// database server would tell the manager that the service is ready on the launcher's behalf.
// Called once, before any other thread or child starts. Nothing to do without a socket, and on
// Windows.
void takeNotificationSocket();

// Tells the service manager that the application answers ("READY=1"), or that the stop has
// begun ("STOPPING=1"). Nothing happens without a notification socket; a failed send is ignored.
void notifyReady();
void notifyStopping();

// Tells the service manager what the launcher does now ("STATUS=<text>", shown by systemctl
// status), or that it is alive and both servers answer ("WATCHDOG=1": the unit's WatchdogSec=
// restarts a launcher that stops sending it). Nothing happens without a notification socket.
void notifyStatus(const std::string& text);
void notifyWatchdog();

}  // namespace pelluvia

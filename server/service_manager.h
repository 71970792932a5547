// Running as a system service: whether the system's service manager started the launcher, and
// what the launcher tells it about its start and its stop.
#pragma once

namespace pelluvia {

// True when the system's service manager started the launcher (systemd sets INVOCATION_ID for
// every unit it runs); always false on Windows. Nobody sees a window or a browser there.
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

}  // namespace pelluvia

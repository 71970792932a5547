// Pelluvia Server as the Windows service PelluviaServer: the service's front end of the launch
// sequence, and what a launcher started by hand learns about the service.
#pragma once

#include <string_view>

#include "launcher/front_end.h"

namespace pelluvia {

// The service's name, and the argument on its command line that makes the launcher the service.
inline constexpr std::string_view serviceName = "PelluviaServer";
inline constexpr std::string_view serviceArgument = "--service";

// The service's exit code after a failed start (with ERROR_SERVICE_SPECIFIC_ERROR): the message
// is in launcher.log and the Application event log.
inline constexpr unsigned long failedStartExitCode = 1;

// The source of the service's entries in the Application event log.
inline constexpr std::string_view eventSource = "Pelluvia Server";

// What a launcher started by hand says while the service runs, before it opens the application.
inline constexpr std::string_view runsAsServiceLine =
    "Pelluvia Server runs as a Windows service on this computer \u2014 opening the application. Closing it "
    "does not stop the server.";

// What it says when the service is installed but not running.
inline constexpr std::string_view serviceStoppedLine =
    "Pelluvia Server is set up to run as a Windows service, and the service is not running. An administrator "
    "starts it in Services (services.msc) or with \"sc start PelluviaServer\"; after a restart of this "
    "computer it starts by itself.";

// The launch sequence, which the service runs with its own front end.
using LaunchSequence = void (*)(const FrontEnd& frontEnd);

// Windows: registers with the service control manager's dispatcher and runs `launchSequence`
// as the service PelluviaServer: nobody to show a window to, the session's end and console
// events left alone, the start reported as SERVICE_START_PENDING with checkpoints until port
// 8080 answers, then SERVICE_RUNNING; SERVICE_CONTROL_STOP and SERVICE_CONTROL_PRESHUTDOWN run
// the orderly stop, reported as SERVICE_STOP_PENDING with checkpoints, then SERVICE_STOPPED. The
// console's lines go to launcher.log. A failed start logs its message, writes it to the
// Application event log and ends the service with failedStartExitCode. Ends the process. When
// the service control manager did not start this process, that is a failed start.
// POSIX: runs the console front end (a systemd service is that).
[[noreturn]] void runAsWindowsService(LaunchSequence launchSequence);

// True in the process that runs as the service PelluviaServer; always false on POSIX.
bool runsAsWindowsService();

// The state of the service PelluviaServer on this computer, as an account without rights may
// ask for it.
enum class ServiceState { notInstalled, stopped, running };
ServiceState windowsServiceState();

// For a launcher started by hand: returns when the service PelluviaServer is not installed;
// otherwise opens the application in the browser while the service runs, or says how to start
// the service, and ends.
void leaveTheServersToTheWindowsService();

}  // namespace pelluvia

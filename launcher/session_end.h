// The end of the user's session while the launcher runs. On Windows (sign-out, shutdown,
// restart) a program that has windows gets no console event then: each of its top-level windows
// is asked with WM_QUERYENDSESSION and told with WM_ENDSESSION, and the process is ended right
// after. So the launcher keeps a hidden top-level window of its own on the main thread for that.
// On Linux the display can go away under the window.
#pragma once

#include <functional>
#include <string_view>

namespace pelluvia {

// What Windows shows beside the launcher while it holds the end of the session up.
inline constexpr std::string_view sessionEndReason = "Pelluvia Server is stopping its database so that no data is lost.";

// The log line written when Windows ends the session, before the stop's own.
inline constexpr std::string_view sessionEndLogLine = "Windows is ending the session; stopping Pelluvia Server first.";

// The log line written when the connection to the display is lost (Linux), before the stop's own.
inline constexpr std::string_view displayLostLogLine =
    "The connection to the display was lost (the session has ended); stopping Pelluvia Server.";

// Windows: makes the hidden window on the calling thread, which must be the main thread and keep
// handling its messages (the web-view window's message loop, or waitForStop). On
// WM_QUERYENDSESSION it gives Windows sessionEndReason and lets the session end; on
// WM_ENDSESSION it logs sessionEndLogLine, runs `onStop` (the one stop of both servers) and ends
// the process with status 0 once the stop has finished; a cancelled end takes the reason back
// and the launcher runs on. A window that cannot be made is passed over.
// POSIX: the end of the session comes as a signal; what this adds is the loss of the display
// while the application window is open: it logs displayLostLogLine, runs `onStop` and ends the
// process with status 0, where GTK would end it at once.
void watchSessionEnd(std::function<void()> onStop);

// Blocks the main thread for good, handling its messages (Windows: the hidden window's) while it
// waits: the running phase without an application window.
[[noreturn]] void waitForStop();

}  // namespace pelluvia

// One launcher per data folder. A second launcher for the same data folder (a double
// double-click, the Startup shortcut and a manual start) must leave the first one's servers
// alone: started anyway, it would run a second database server on the same data and, at its
// own stop, stop the first one's.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pelluvia {

// The line a second launcher prints and logs before it ends.
inline constexpr std::string_view alreadyRunningLine =
    "Pelluvia Server is already running on this computer \u2014 use the window (or the browser tab) it "
    "opened. This second start changes nothing and closes now.";

// Returns when no other launcher runs for `dataRoot`; this launcher then holds the data folder
// until it ends. Otherwise prints and logs alreadyRunningLine, brings the running launcher's
// window to the front where there is one, and ends the process with status 0. When the check
// itself fails, it is logged and the start goes on.
void endIfAlreadyRunning(const std::string& dataRoot);

// The platform's half. Takes the data folder for the life of the process: true when this
// launcher now holds it, false when another process holds it.
// Windows: a named mutex in the Global namespace (instanceMutexName), so that launchers of
// every session on the computer see each other. POSIX: an exclusive flock on the file
// "launcher.lock" in `dataRoot`. Neither is handed to child programs, so servers left behind
// by a killed launcher do not keep the data folder taken.
Result<bool> claimDataFolder(const std::string& dataRoot);

// Windows: brings a visible window of another process started from this same executable (the
// running launcher's application window) to the front. Nothing elsewhere.
void showRunningLauncher();

// The name of the Windows mutex for a data folder: "Global\PelluviaServer-" and 16 hexadecimal
// digits of a 64-bit FNV-1a hash of the folder's UTF-8 bytes with A-Z lower-cased, since
// Windows paths ignore case. Object names cannot hold the folder itself (no backslash allowed).
std::string instanceMutexName(std::string_view dataRoot);

}  // namespace pelluvia

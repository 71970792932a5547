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

// The line a second launcher prints and logs when the running one is stopping its servers (it
// holds the data folder until they are down, which can take a minute and more).
inline constexpr std::string_view stoppingLine =
    "Pelluvia Server is stopping on this computer \u2014 start it again in a moment. This start changes "
    "nothing and closes now.";

// The line a launcher prints and logs when a restore (pelluvia-backup restore) holds the data
// folder: it changes the school's data with the servers stopped.
inline constexpr std::string_view restoringLine =
    "A restore of the school's data is under way on this computer (pelluvia-backup restore) \u2014 start "
    "Pelluvia Server again once it has finished. This start changes nothing and closes now.";

// Returns when no other launcher runs for `dataRoot`; this launcher then holds the data folder
// until it ends. Otherwise prints and logs alreadyRunningLine (stoppingLine when the running one
// is stopping, restoringLine when a restore holds it), brings the running launcher's window to the front where there is one, and ends
// the process with status 0. When the check itself fails, it is logged and the start goes on.
void endIfAlreadyRunning(const std::string& dataRoot);

// Marks the data folder as stopping until the process ends: called when the stop begins.
// Failures are passed over (a second start then says the launcher is running).
void markStopping(const std::string& dataRoot);

// The platform's half. Takes the data folder for the life of the process: true when this
// launcher now holds it, false when another process holds it.
// Windows: a named mutex in the Global namespace (instanceMutexName over dataFolderKey), so that
// launchers of every session on the computer see each other. POSIX: an exclusive flock on the
// file "launcher.lock" in `dataRoot`. Neither is handed to child programs, so servers left
// behind by a killed launcher do not keep the data folder taken.
Result<bool> claimDataFolder(const std::string& dataRoot);

// The mark of markStopping: Windows a second named mutex (instanceMutexName with "-stopping"),
// POSIX an exclusive flock on "launcher.stopping" in `dataRoot`, both held until the process
// ends. isStopping is true while another process holds it.
MaybeError holdStoppingMark(const std::string& dataRoot);
bool isStopping(const std::string& dataRoot);

// The mark of a restore, taken before it claims the data folder and held until the process
// ends: Windows a named mutex (instanceMutexName with "-restoring"), POSIX an exclusive flock on
// "launcher.restoring" in `dataRoot`. isRestoring is true while another process holds it.
MaybeError holdRestoringMark(const std::string& dataRoot);
bool isRestoring(const std::string& dataRoot);

// Windows: brings a visible window of another process started from this same executable (the
// running launcher's application window) to the front. Nothing elsewhere.
void showRunningLauncher();

// The name of a Windows mutex for a data folder's key: "Global\PelluviaServer-", 16 hexadecimal
// digits of a 64-bit FNV-1a hash of the key's UTF-8 bytes, and `suffix`. Object names cannot
// hold the folder itself (no backslash allowed).
std::string instanceMutexName(std::string_view folderKey, std::string_view suffix = "");

// The key of a data folder, the same for every spelling of it. Windows: the final path of the
// opened folder (junctions, links, 8.3 names and separators resolved by the system), upper-cased
// by ordinalUpperCase; when the folder cannot be opened, its spelling cleaned and upper-cased.
// POSIX: the folder as given (the lock file lives in the folder itself).
std::string dataFolderKey(const std::string& dataRoot);

// Windows: the text upper-cased by the system's ordinal, locale-independent case rules, all of
// Unicode (as the system compares names without case). POSIX: the text unchanged.
std::string ordinalUpperCase(std::string_view text);

}  // namespace pelluvia

// Restoring a backup whole, or changing nothing. The school's server is stopped meanwhile: the
// restore holds the data folder as a launcher does, starts a database server of its own on it,
// takes a before-restore backup there, makes a cold copy of the stopped data folder, loads the
// backup and stops its server. A failed load puts the copy back. A restore cut off at any point
// (killed, a power cut) leaves a note beside the copy, and the next start, of the launcher or of
// a restore, puts the copy back first: the data is then either as before or as restored.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/paths.h"
#include "server/layout.h"

namespace pelluvia {

// The cold copy of the data folder a restore under way keeps, and the note that says a restore
// is under way, from the moment the copy is complete until the restore has ended one way or the
// other.
std::string restoreCopyDir(const LaunchLayout& layout);
std::string unfinishedRestoreNote(const LaunchLayout& layout);

// Run before the database server starts on the data folder. Nothing to do without the note.
// With it, the copy replaces the data folder (the folder's contents go), then the note goes.
// Every step can be cut off and run again. Gives true when the copy was put back; an error when
// a step failed, and then the database server must not start on the folder.
Result<bool> putBackAfterUnfinishedRestore(const LaunchLayout& layout);

// The launcher's step before its database server starts: the database servers that killed backup
// commands left running are stopped (when no backup command runs), then
// putBackAfterUnfinishedRestore, logged and printed when it put the copy back; a failure ends the
// start through `fatal`, naming the copy.
void undoCutOffRestore(const LaunchLayout& layout);

// What the tool says when Pelluvia Server runs: that a restore needs it stopped, and how to stop
// it on this system (POSIX: the window, or the service with systemctl; Windows: the window, or
// the service in Services).
std::string stopServerFirstText(PathStyle system = nativePathStyle);

// What the tool says about a file it cannot open: where to copy it so that it can (POSIX: the
// tool runs as the service's account, which may not read a file of the administrator's).
std::string unreadableBackupText(const std::string& path, const std::string& backupsDir,
                                 PathStyle system = nativePathStyle);

// The file a restore or a test restore names: a path as it is, else the name of a backup in the
// backups folder or the copy folder.
std::string backupToRestore(const LaunchLayout& layout, const std::string& file);

// pelluvia-backup restore: restores `file` whole, after asking `ask` for a confirmation unless
// `yes`. Gives the program's exit status.
int restoreBackup(const LaunchLayout& layout, const std::string& file, bool yes, const std::function<std::string()>& ask);

// pelluvia-backup now while the school's server is stopped: the same backup, from a database
// server of its own on the data folder, which it holds as a launcher does meanwhile. Gives the
// program's exit status.
int backUpWithOwnServer(const LaunchLayout& layout, const std::string& label);

}  // namespace pelluvia

// Backups of the school's data: one complete backup of every database but the server's own,
// taken with the runtime's dump tool, compressed, flushed to disk and renamed into place, then
// copied to the copy folder and rotated. Used by the launcher and by pelluvia-backup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_lock.h"
#include "backup/dump_file.h"
#include "backup/rotation.h"
#include "common/error.h"
#include "server/layout.h"
#include "server/process.h"

namespace pelluvia {

// The databases a backup holds, and whether all their tables are InnoDB (then the dump reads
// them in one transaction instead of locking every table).
struct DatabaseList {
    std::vector<std::string> names;
    bool allInnoDB = true;
};

// The query that lists them, as "name<TAB>tables that are not InnoDB" lines.
std::string databaseListQuery();

// The lines of that query's output (batch mode, so '\t', '\n' and '\\' inside a name come
// escaped); Windows line ends are accepted.
DatabaseList parseDatabaseList(std::string_view output);

// The dump tool's arguments for `databases` on the server at `port`, its result going to
// `resultFile`.
std::vector<std::string> dumpArguments(const DatabaseList& databases, const std::string& resultFile,
                                       std::string_view port = LaunchLayout::dbPort);

// Lets another thread end a backup that is under way: the dump tool is killed, the backup ends
// with the error "stopped" after removing its partial files, and no later backup starts.
class BackupStop {
public:
    void request();
    bool requested() const;

    // Used by the backup itself: the dump that request() kills.
    void attach(const ChildProcess* dump);
    void detach();

private:
    mutable std::mutex mutex_;
    const ChildProcess* dump_ = nullptr;
    bool requested_ = false;
};

// The copy folder named in backup-folder.txt: its one line, white space trimmed. Nothing when
// the file is missing or names nothing.
std::optional<std::string> backupCopyFolder(const LaunchLayout& layout);

// The two places of a copy folder: the folder named ("top"), where list and restore also look
// for copies put there by hand or by earlier versions, and this computer's subfolder of it,
// which new backups are copied to and which alone is rotated, so that installations sharing one
// copy folder never delete each other's backups.
struct CopyFolder {
    std::string top;
    std::string own;
};

// The subfolder's name for the computer named `computer`: the name with every character but
// ASCII letters, digits, '-', '_' and '.' written as '_'; "this-computer" for an empty name, "."
// or "..".
std::string copySubfolderName(std::string_view computer);

// The copy folder `named` checked: only a full path of an existing folder counts. The error says
// which it is not ("... is a relative path ...", "... is a file, not a folder ...", "the folder
// does not exist"), and that no copy was made.
Result<CopyFolder> checkCopyFolder(const std::string& named, std::string_view computer);

// The copy folder named in backup-folder.txt, checked, for this computer; nothing when none is
// named.
std::optional<Result<CopyFolder>> copyFolderOf(const LaunchLayout& layout);

// How long a backup waits for its copy to finish. A copy folder on a share that stops answering
// would otherwise hold back the local backups: past this the backup goes on without the copy,
// which ends on its own, with the copy folder's rotation skipped.
inline constexpr std::chrono::minutes copyTimeLimit{15};

// What one complete backup did.
struct BackupOutcome {
    std::string file;                    // the new backup's full path
    uint64_t size = 0;                   // its bytes
    std::string copy;                    // its copy in the copy folder; empty when none was made
    MaybeError copyWarning;              // why the copy folder could not take it
    std::vector<std::string> removed;    // backups rotation deleted, full paths
    std::vector<std::string> abandoned;  // work files an interrupted backup had left, deleted
    MaybeError rotationWarning;          // a backup rotation could not delete
};

// Takes one complete backup into layout.backupsDir, named for the local time now and `label`
// (empty for none), of every database but the server's own, from the database server on
// 127.0.0.1 at layout.clientPort. It counts only when the dump tool ended with 0, its last line says the dump
// completed, it was compressed and flushed to disk and renamed into place; otherwise no file
// is left under a backup's name and the error carries the tool's output. Then it is copied to
// the copy folder (a failure there is only a warning) and both folders are rotated. The caller
// holds the data folder's backup lock (`lock`, held) for the whole of it. Rotation never deletes
// a backup named in `keep` (file names, in either folder): the one a restore reads, for one.
Result<BackupOutcome> makeBackup(const LaunchLayout& layout, const BackupLock& lock, std::string_view label = "",
                                 BackupStop* stop = nullptr, const std::vector<std::string>& keep = {});

// Runs `work` on a thread of its own and waits until it ends, `limit` has passed, or `stop` asks
// to stop; true when it ended. A `work` that did not end goes on alone, so it must own all it
// uses.
bool finishesWithin(std::function<void()> work, std::chrono::milliseconds limit, BackupStop* stop);

// Checks a backup before it is restored: a whole gzip file whose dump ran to its end. Gives
// what it holds (the databases it creates among it); an error says what is wrong with it.
Result<DumpSummary> checkBackupFile(const std::string& path);

// The statement that drops `databases` when they exist, names quoted.
std::string dropDatabasesStatement(const std::vector<std::string>& databases);

// Replaces `databases` (those the backup creates) with the backup's contents: drops them, then
// loads the dump with the runtime's client in binary mode, without --force, so the first error
// ends the load and fails it. The dump's text passes through a hidden file in the backups folder,
// removed afterwards.
MaybeError loadBackup(const LaunchLayout& layout, const std::string& path, const std::vector<std::string>& databases);

// A backup found in a folder.
struct FoundBackup {
    std::string path;
    std::string name;
    BackupName parsed;
    uint64_t size = 0;
};

// The backups in a folder, newest first; none when the folder cannot be read.
std::vector<FoundBackup> findBackups(const std::string& folder);

// True for a work file that a backup, a copy or a restore left behind when it was killed with the
// launcher or by a power cut: a hidden name only they make, not written for a day (`nowSeconds`
// and the entry's time count from 1970 UTC). No backup or restore runs that long, so none under
// way is ever taken for one.
bool isAbandonedWorkFile(const FolderEntry& entry, int64_t nowSeconds);

// Deletes the abandoned work files of `folder`; gives their paths.
std::vector<std::string> removeAbandonedWorkFiles(const std::string& folder, int64_t nowSeconds);

// Deletes what the rotation rule gives up in `folder` at `now`, but never a backup named in
// `keep`; gives the deleted paths, and an error for the first file that could not be deleted.
std::vector<std::string> rotateBackups(const std::string& folder, const LocalTime& now, MaybeError& warning,
                                       const std::vector<std::string>& keep = {});

}  // namespace pelluvia

#include "backup/restore.h"

#include <optional>

#include "backup/backup.h"
#include "backup/tool.h"
#include "common/files.h"
#include "common/folders.h"
#include "common/text.h"
#include "server/console.h"
#include "server/database.h"
#include "server/db_password.h"
#include "server/leftovers.h"
#include "server/log.h"
#include "server/private_database.h"
#include "server/single_instance.h"

namespace pelluvia {

namespace {

constexpr int done = 0;
constexpr int failed = 1;
constexpr int notRunning = 2;
constexpr int serverRuns = 4;

// Where the data folder goes while the copy takes its place.
std::string discardedDataDir(const LaunchLayout& layout) {
    return layout.dbDataDir + "-discarded-by-restore";
}

// The my.ini of the restore's own database server.
std::string restoreIni(const LaunchLayout& layout) {
    return joinPath({layout.dataRoot, "my-restore.ini"});
}

// Holds the data folder as a launcher does, until the process ends: nothing when it is held,
// else the exit status to end with, after saying why.
std::optional<int> holdDataFolder(const LaunchLayout& layout, bool forRestore) {
    if (MaybeError error = createDirectories(layout.dataRoot)) {
        printLine(format("Could not create the data folder: %v\nNothing was changed.", *error));
        return failed;
    }
    if (forRestore) {
        if (MaybeError error = holdRestoringMark(layout.dataRoot)) {
            printLine(format("Another restore is under way (%v).\nNothing was changed.", *error));
            return failed;
        }
    }
    const Result<bool> claimed = claimDataFolder(layout.dataRoot);
    if (!claimed) {
        printLine(format("Could not check whether Pelluvia Server runs: %v\nNothing was changed.", claimed.error()));
        return failed;
    }
    if (!*claimed) {
        if (forRestore) printLine(stopServerFirstText());
        return serverRuns;
    }
    // Servers that an earlier run of Pelluvia Server left behind (it was killed) hold the data.
    stopLeftovers(layout);
    return std::nullopt;
}

// Copies the stopped data folder to restoreCopyDir through a temporary name, then writes the
// note: from then on a cut-off restore is undone at the next start.
MaybeError copyDataFolderAndNote(const LaunchLayout& layout) {
    const std::string copy = restoreCopyDir(layout);
    const std::string partial = copy + ".partial";
    if (MaybeError error = removeFolder(partial)) return error;
    if (MaybeError error = removeFolder(copy)) return error;
    if (MaybeError error = createDirectories(parentPath(copy))) return error;
    if (const Result<uint64_t> bytes = copyFolder(layout.dbDataDir, partial); !bytes) {
        (void)removeFolder(partial);
        return bytes.error();
    }
    if (MaybeError error = renameFile(partial, copy)) return error;
    if (MaybeError error = syncFolder(parentPath(copy))) return error;
    const std::string note = unfinishedRestoreNote(layout);
    if (MaybeError error = writeWholeFile(note + ".partial",
                                          "A restore of the school's data is under way. The data folder as it was "
                                          "before it is in backups/data-before-restore; should the restore be cut "
                                          "off, Pelluvia Server puts that copy back when it starts.\n")) {
        return error;
    }
    if (MaybeError error = renameFile(note + ".partial", note)) return error;
    return syncFolder(parentPath(note));
}

// The restore's end: the note goes first, then the copy.
void forgetCopy(const LaunchLayout& layout) {
    if (MaybeError error = removeFile(unfinishedRestoreNote(layout))) {
        printLine(format("Warning: could not remove %s: %v", unfinishedRestoreNote(layout), *error));
        return;
    }
    (void)syncFolder(parentPath(unfinishedRestoreNote(layout)));
    (void)removeFolder(restoreCopyDir(layout));
}

// Says that the restore failed, puts the copy back and says so.
int failedAfterCopy(const LaunchLayout& layout, const Error& error) {
    printLine(format("The restore failed: %v", error));
    const Result<bool> putBack = putBackAfterUnfinishedRestore(layout);
    if (!putBack) {
        printLine(format("The data as it was before could not be put back yet (%v). It is kept in %s, and Pelluvia "
                         "Server puts it back when it starts.",
                         putBack.error(), restoreCopyDir(layout)));
        return failed;
    }
    printLine("The data was put back as it was: nothing was changed.");
    return failed;
}

Result<PrivateDatabase> startOwnServer(const LaunchLayout& layout) {
    return PrivateDatabase::start(layout, layout.dbDataDir, databaseFilesDir(layout), restoreIni(layout),
                                  layout.mysqldLog, clientOptionArguments(layout));
}

LaunchLayout reaching(const LaunchLayout& layout, const PrivateDatabase& server) {
    LaunchLayout reach = layout;
    reach.clientPort = server.port();
    return reach;
}

std::string joinedNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

}  // namespace

std::string restoreCopyDir(const LaunchLayout& layout) {
    return joinPath({layout.backupsDir, "data-before-restore"});
}

std::string unfinishedRestoreNote(const LaunchLayout& layout) {
    return joinPath({layout.dataRoot, "restore-unfinished.txt"});
}

Result<bool> putBackAfterUnfinishedRestore(const LaunchLayout& layout) {
    const std::string note = unfinishedRestoreNote(layout);
    if (!openForReading(note)) return false;
    const std::string copy = restoreCopyDir(layout);
    const std::string discarded = discardedDataDir(layout);
    if (dirExists(copy)) {
        if (dirExists(layout.dbDataDir)) {
            if (MaybeError error = removeFolder(discarded)) return std::unexpected(*error);
            if (MaybeError error = renameFile(layout.dbDataDir, discarded)) return std::unexpected(*error);
        }
        if (MaybeError error = renameFile(copy, layout.dbDataDir)) return std::unexpected(*error);
        if (MaybeError error = syncFolder(parentPath(layout.dbDataDir))) return std::unexpected(*error);
    }
    // Without the copy it is in place already: an earlier put-back was cut off after the rename.
    if (MaybeError error = removeFile(note)) return std::unexpected(*error);
    (void)syncFolder(parentPath(note));
    (void)removeFolder(discarded);
    return true;
}

void undoCutOffRestore(const LaunchLayout& layout) {
    // A database server that a killed backup command left running may hold the school's files.
    // Only while no backup command runs (a test restore may, beside a launcher): under the lock.
    if (const Result<BackupLock> lock = BackupLock::tryLock(layout.dataRoot, backupOperation::automaticBackup);
        lock && lock->held()) {
        stopPrivateLeftovers(layout);
    }
    const Result<bool> putBack = putBackAfterUnfinishedRestore(layout);
    if (!putBack) {
        fatal(layout.logsDir,
              "A restore of the school's data was cut off, and the data as it was before it could not be put "
              "back:\n\n%v\n\nThe database was not started. That data is in:\n%s\n\nFree the folder (close "
              "programs that use it) and start Pelluvia Server again.",
              putBack.error(), restoreCopyDir(layout));
    }
    if (*putBack) {
        const std::string line = "A restore of the school's data was cut off: the data as it was before it was put back.";
        logf("%s", line);
        printLine(line);
    }
}

std::string stopServerFirstText(PathStyle system) {
    std::string text =
        "Pelluvia Server is running. A restore replaces the school's data while it is stopped, so nothing was "
        "changed.\n\nStop Pelluvia Server first:\n";
    if (system == PathStyle::posix) {
        text += "  - close its window, or press Ctrl+C in the terminal it runs in;\n"
                "  - where it runs as a service: sudo systemctl stop pelluvia-server\n";
    } else {
        text += "  - close its window (or press Ctrl+C in its console window);\n"
                "  - where it runs as a Windows service: stop the Pelluvia Server service in Services.\n";
    }
    text += "Then run the restore again, and start Pelluvia Server once it has finished.";
    return text;
}

std::string unreadableBackupText(const std::string& path, const std::string& backupsDir, PathStyle system) {
    std::string text = "Cannot read " + path + ".\n";
    if (system == PathStyle::posix) {
        text += "pelluvia-backup reads it as the account of Pelluvia Server, which may not read your files. Copy it "
                "into the backups folder first, for example:\n  sudo install -o pelluvia -g pelluvia -m 600 \"" +
                path + "\" " + backupsDir + "/\nthen restore it by its name.";
    } else {
        text += "Copy it into the backups folder " + backupsDir + " first, then restore it by its name.";
    }
    return text;
}

std::string backupToRestore(const LaunchLayout& layout, const std::string& file) {
    if (openForReading(file) || parentPath(file) != cleanPath(".")) return file;
    std::vector<std::string> folders{layout.backupsDir};
    if (const std::optional<Result<CopyFolder>> copyFolder = copyFolderOf(layout); copyFolder && *copyFolder) {
        folders.push_back((*copyFolder)->own);
        folders.push_back((*copyFolder)->top);
    }
    for (const std::string& folder : folders) {
        const std::string candidate = joinPath({folder, file});
        if (openForReading(candidate)) return candidate;
    }
    return file;
}

int restoreBackup(const LaunchLayout& layout, const std::string& file, bool yes, const std::function<std::string()>& ask) {
    // 1. The whole file is read and checked before anything else happens.
    const std::string path = backupToRestore(layout, file);
    if (!openForReading(path)) {
        printLine(unreadableBackupText(path, layout.backupsDir) + "\nNothing was changed.");
        return failed;
    }
    printLine("Checking " + path + "...");
    const Result<DumpSummary> summary = checkBackupFile(path);
    if (!summary) {
        printLine(format("This backup cannot be restored: %v\nNothing was changed.", summary.error()));
        return failed;
    }

    // 2. The school's server must be stopped, and stays so: the restore holds the data folder.
    if (const std::optional<int> refused = holdDataFolder(layout, true)) return *refused;
    int status = done;
    const std::optional<BackupLock> lock = takeBackupLock(layout, backupOperation::restore, status);
    if (!lock) return status;
    // A database server that a killed backup command left running holds the files the put-back
    // and this restore replace.
    stopPrivateLeftovers(layout);
    if (const Result<bool> putBack = putBackAfterUnfinishedRestore(layout); !putBack) {
        printLine(format("An earlier restore was cut off, and its copy of the data could not be put back: %v\n"
                         "Nothing was changed.",
                         putBack.error()));
        return failed;
    } else if (*putBack) {
        printLine("An earlier restore was cut off: the data as it was before it was put back.");
    }

    const std::string names = joinedNames(summary->databases);
    if (!yes) {
        printLine("This replaces the school's data in " + names + " with the data in this backup.");
        printLine("Everything written since the backup was taken is lost (a backup of it is taken first).");
        consoleWrite("Type yes to go on: ");
        const std::string answer(trimWhiteSpace(ask()));
        if (answer != "yes" && answer != "y") {
            printLine("Nothing was changed.");
            return failed;
        }
    }

    // 3. A new computer has no data folder yet: it gets an empty one, and nothing to back up.
    const bool firstRun = isFirstRun(layout);
    if (firstRun) {
        printLine("Setting up the database folder (this takes a minute)...");
        std::string output;
        if (MaybeError error = createDatabaseFolder(layout, layout.dbDataDir, output)) {
            printLine(format("Could not set up the database folder: %v\n%s", *error, output));
            return failed;
        }
    }

    // 4. The cold copy of the stopped data folder, and the note that makes a cut-off restore come
    // undone: from here on every failure puts the copy back.
    printLine("Copying the data folder as it is now...");
    if (MaybeError error = copyDataFolderAndNote(layout)) {
        (void)removeFile(unfinishedRestoreNote(layout));
        printLine(format("Could not copy the data folder, so nothing was changed: %v", *error));
        return failed;
    }

    // 5. The before-restore backup and the load, from one database server of the restore's own.
    printLine("Starting the database engine on the school's data...");
    Result<PrivateDatabase> server = startOwnServer(layout);
    if (!server) return failedAfterCopy(layout, server.error());
    std::string beforeFile;
    if (!firstRun) {
        printLine("Taking a backup of the data as it is now...");
        // Rotation keeps the file being restored, whatever its age.
        const std::string restoredName = path.substr(parentPath(path).size() + (parentPath(path).empty() ? 0 : 1));
        const Result<BackupOutcome> before =
            makeBackup(reaching(layout, *server), *lock, "before-restore", nullptr, {restoredName});
        if (!before) {
            (void)server->stop();
            return failedAfterCopy(layout, plainError(format("could not take a backup first: %v", before.error())));
        }
        beforeFile = before->file;
        printLine("Backup written: " + beforeFile);
        printBackupOutcome(*before);
    }
    printLine("Restoring " + names + " from " + path + "...");
    if (MaybeError error = loadBackup(reaching(layout, *server), path, summary->databases)) {
        (void)server->stop();
        return failedAfterCopy(layout, *error);
    }
    if (MaybeError error = server->stop()) return failedAfterCopy(layout, *error);
    forgetCopy(layout);
    printLine("Restored." + (beforeFile.empty() ? "" : " The data as it was before the restore is kept in " + beforeFile));
    printLine("Start Pelluvia Server again to use it.");
    return done;
}

int backUpWithOwnServer(const LaunchLayout& layout, const std::string& label) {
    if (const std::optional<int> refused = holdDataFolder(layout, false)) {
        if (*refused != serverRuns) return *refused;
        printLine("Pelluvia Server is starting or stopping: try again in a minute.");
        return notRunning;
    }
    int status = done;
    const std::optional<BackupLock> lock = takeBackupLock(layout, backupOperation::backup, status);
    if (!lock) return status;
    // A database server that a killed backup command left running holds the school's files.
    stopPrivateLeftovers(layout);
    if (const Result<bool> putBack = putBackAfterUnfinishedRestore(layout); !putBack) {
        printLine(format("An earlier restore was cut off, and its copy of the data could not be put back: %v",
                         putBack.error()));
        return failed;
    }
    if (isFirstRun(layout)) {
        printLine("There is no data to back up yet: Pelluvia Server has not been set up on this computer.");
        return failed;
    }
    printLine("Pelluvia Server is not running: starting the database engine on the school's data...");
    Result<PrivateDatabase> server = startOwnServer(layout);
    if (!server) {
        printLine(format("Could not start the database engine: %v", server.error()));
        return failed;
    }
    printLine("Taking a backup of the school's data...");
    const Result<BackupOutcome> outcome = makeBackup(reaching(layout, *server), *lock, label);
    const MaybeError stopped = server->stop();
    if (!outcome) {
        printLine(format("The backup failed: %v", outcome.error()));
        return failed;
    }
    printLine("Backup written: " + outcome->file + " (" + readableSize(outcome->size) + ")");
    printBackupOutcome(*outcome);
    if (stopped) printLine(format("Warning: %v", *stopped));
    return done;
}

}  // namespace pelluvia

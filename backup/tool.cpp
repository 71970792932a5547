#include "backup/tool.h"

#include "backup/backup.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/console.h"
#include "server/port_probe.h"

namespace pelluvia {

namespace {

constexpr int done = 0;
constexpr int failed = 1;
constexpr int notRunning = 2;
constexpr int underWay = 3;

std::string twoDigits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

std::string readableTime(const LocalTime& time) {
    return std::to_string(time.year) + "-" + twoDigits(time.month) + "-" + twoDigits(time.day) + " " +
           twoDigits(time.hour) + ":" + twoDigits(time.minute) + ":" + twoDigits(time.second);
}

int serverNotRunning() {
    printLine("Pelluvia Server is not running. Start it first (" + howToStartServer() + "), then try again.");
    return notRunning;
}

// The backups of `folder`; one that is not there yet is "none yet" when `mayBeMissing`.
void printBackups(const std::string& folder, bool mayBeMissing = false) {
    printLine("Backups in " + folder + ":");
    if (!dirExists(folder)) {
        printLine(mayBeMissing ? "  (none yet)" : "  (this folder cannot be reached)");
        return;
    }
    const std::vector<FoundBackup> backups = findBackups(folder);
    if (backups.empty()) printLine("  (none yet)");
    for (const FoundBackup& backup : backups) {
        std::string size = readableSize(backup.size);
        size.insert(0, size.size() < 10 ? 10 - size.size() : 0, ' ');
        std::string line = "  " + readableTime(backup.parsed.taken) + "  " + size + "  " + backup.name;
        if (!backup.parsed.label.empty()) line += "  (" + backup.parsed.label + ")";
        printLine(line);
    }
}

// Takes the data folder's backup lock for `operation`, waiting up to 10 s for another holder.
// Nothing, after saying why, when it cannot be had; `status` is then the exit status.
std::optional<BackupLock> takeBackupLock(const LaunchLayout& layout, std::string_view operation, int& status) {
    Result<BackupLock> lock = BackupLock::tryLock(layout.dataRoot, operation);
    if (lock && !lock->held()) {
        printLine("Waiting for another backup or restore to finish...");
        lock = BackupLock::lockWaiting(layout.dataRoot, operation, BackupLock::toolWait);
    }
    if (!lock) {
        printLine(format("Could not take the lock that keeps backups and restores apart: %v", lock.error()));
        status = failed;
        return std::nullopt;
    }
    if (!lock->held()) {
        printLine(underWaySentence(lock->underWay()) + " Try again when it has finished.");
        status = underWay;
        return std::nullopt;
    }
    return std::move(*lock);
}

// The file a restore names: a path as it is, else the name of a backup in the backups folder,
// this computer's copies, or the top of the copy folder.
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

// Prints what a new backup did besides being written.
void printOutcome(const BackupOutcome& outcome) {
    if (!outcome.copy.empty()) printLine("Copied to " + outcome.copy);
    if (outcome.copyWarning) printLine(format("Warning: the copy to the copy folder failed: %v", *outcome.copyWarning));
    for (const std::string& removed : outcome.removed) printLine("Old backup deleted: " + removed);
    for (const std::string& removed : outcome.abandoned) printLine("Deleted what an interrupted backup left: " + removed);
    if (outcome.rotationWarning) printLine(format("Warning: an old backup could not be deleted: %v", *outcome.rotationWarning));
}

}  // namespace

std::string usageText() {
    return "Usage:\n"
           "  pelluvia-backup list                  show every backup, newest first\n"
           "  pelluvia-backup now [LABEL]           take a backup now (LABEL: letters, digits, - and _)\n"
           "  pelluvia-backup restore FILE [--yes]  put the school's data back as it was in FILE\n"
           "\n"
           "Exit status: 0 done, 1 failed, 2 the database server is not running (or a wrong command),\n"
           "3 another backup or restore is under way (waited for 10 seconds; try again later).";
}

bool databaseServerRunning() {
    return connectOnce(std::string(LaunchLayout::dbHost) + ":" + std::string(LaunchLayout::dbPort));
}

std::string readableSize(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    const char* units[] = {"KB", "MB", "GB", "TB"};
    uint64_t tenths = bytes * 10 / 1024;
    size_t unit = 0;
    while (tenths >= 10240 && unit + 1 < std::size(units)) {
        tenths /= 1024;
        ++unit;
    }
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
}

int listBackups(const LaunchLayout& layout) {
    printBackups(layout.backupsDir);
    if (const std::optional<Result<CopyFolder>> copyFolder = copyFolderOf(layout)) {
        printLine();
        if (!*copyFolder) {
            printLine(format("The copy folder named in %s is not used: %v", layout.backupFolderFile, copyFolder->error()));
            return done;
        }
        printBackups((*copyFolder)->own, true);
        // Copies at the top: put there by hand, or by an earlier version.
        if (!findBackups((*copyFolder)->top).empty()) {
            printLine();
            printBackups((*copyFolder)->top);
        }
    }
    return done;
}

int backUpNow(const LaunchLayout& layout, const std::string& label) {
    if (!label.empty() && !isValidLabel(label)) {
        printLine("A label may hold only letters, digits, - and _ (at most 40): " + label);
        return failed;
    }
    if (!databaseServerRunning()) return serverNotRunning();
    int status = done;
    const std::optional<BackupLock> lock = takeBackupLock(layout, backupOperation::backup, status);
    if (!lock) return status;
    printLine("Taking a backup of the school's data...");
    const Result<BackupOutcome> outcome = makeBackup(layout, *lock, label);
    if (!outcome) {
        printLine(format("The backup failed: %v", outcome.error()));
        return failed;
    }
    printLine("Backup written: " + outcome->file + " (" + readableSize(outcome->size) + ")");
    printOutcome(*outcome);
    return done;
}

int restoreBackup(const LaunchLayout& layout, const std::string& file, bool yes, const std::function<std::string()>& ask) {
    int status = done;
    const std::optional<BackupLock> lock = takeBackupLock(layout, backupOperation::restore, status);
    if (!lock) return status;
    const std::string path = backupToRestore(layout, file);
    printLine("Checking " + path + "...");
    const Result<DumpSummary> summary = checkBackupFile(path);
    if (!summary) {
        printLine(format("This backup cannot be restored: %v\nNothing was changed.", summary.error()));
        return failed;
    }
    if (!databaseServerRunning()) return serverNotRunning();
    std::string names;
    for (const std::string& name : summary->databases) names += (names.empty() ? "" : ", ") + name;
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
    printLine("Taking a backup of the data as it is now...");
    const size_t cut = path.find_last_of(nativePathStyle == PathStyle::windows ? "\\/" : "/");
    const std::string restoredName = cut == std::string::npos ? path : path.substr(cut + 1);
    const Result<BackupOutcome> before = makeBackup(layout, *lock, "before-restore", nullptr, {restoredName});
    if (!before) {
        printLine(format("Could not take a backup first, so nothing was changed: %v", before.error()));
        return failed;
    }
    printLine("Backup written: " + before->file);
    printOutcome(*before);
    printLine("Restoring " + names + " from " + path + "...");
    if (MaybeError error = loadBackup(layout, path, summary->databases)) {
        printLine(format("The restore failed: %v", *error));
        printLine("The data as it was before the restore is in " + before->file + "; to get it back, run:");
        printLine("  pelluvia-backup restore \"" + before->file + "\"");
        return failed;
    }
    printLine("Restored. The data as it was before the restore is kept in " + before->file);
    return done;
}

}  // namespace pelluvia

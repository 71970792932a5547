/*
 * Carries out the list and now commands, and holds the helpers for locks, sizes and outcomes that
 * other commands use too. Each command prints sentences for the user and returns a number that
 * becomes the exit status. A backup goes through fixed gates: the label is checked, then who holds
 * the database port, then the lock is taken, and makeBackup gets that lock as an argument. A
 * problem with a copy or an old backup is printed as a warning and leaves the status at 0.
 */
#include "backup/tool.h"

#include "backup/backup.h"
#include "backup/restore.h"
#include "backup/verify.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/console.h"
#include "server/leftovers.h"
#include "server/port_probe.h"

namespace pelluvia {

namespace {

// These values are promised to callers in usageText, so a change here needs the same change there.
// Status 2 has no constant because nothing here returns it directly; what backUpWithOwnServer
// returns is passed on unchanged.
constexpr int done = 0;
constexpr int failed = 1;
constexpr int underWay = 3;

// Keeps the last two decimal digits of a value that must not be negative: 7 gives "07", and 123
// would give "23".
std::string twoDigits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

std::string readableTime(const LocalTime& time) {
    return std::to_string(time.year) + "-" + twoDigits(time.month) + "-" + twoDigits(time.day) + " " +
           twoDigits(time.hour) + ":" + twoDigits(time.minute) + ":" + twoDigits(time.second);
}

// The backups of `folder`; one that is not there yet is "none yet" when `mayBeMissing`.
void printBackups(const std::string& folder, bool mayBeMissing = false) {
    printLine("Backups in " + folder + ":");
    // Tested before the search, so that a folder out of reach is not reported as one without
    // backups.
    if (!dirExists(folder)) {
        printLine(mayBeMissing ? "  (none yet)" : "  (this folder cannot be reached)");
        return;
    }
    const std::vector<FoundBackup> backups = findBackups(folder);
    if (backups.empty()) printLine("  (none yet)");
    for (const FoundBackup& backup : backups) {
        std::string size = readableSize(backup.size);
        // Right-aligns the size in 10 columns: "3.4 MB" has 6 characters and gets 4 spaces in
        // front. The comparison comes before the subtraction because the sizes are unsigned, and a
        // longer text would otherwise ask for a huge number of spaces.
        size.insert(0, size.size() < 10 ? 10 - size.size() : 0, ' ');
        std::string line = "  " + readableTime(backup.parsed.taken) + "  " + size + "  " + backup.name;
        if (!backup.parsed.label.empty()) line += "  (" + backup.parsed.label + ")";
        // A backup without a readable record adds an empty note, so its line simply ends here.
        line += testRestoreNote(testRestoreRecordOf(backup.path));
        printLine(line);
    }
}

}  // namespace

// Takes the data folder's backup lock for `operation`, waiting up to 10 s for another holder.
// Nothing, after saying why, when it cannot be had; `status` is then the exit status.
std::optional<BackupLock> takeBackupLock(const LaunchLayout& layout, std::string_view operation, int& status) {
    // The first try does not wait, so the waiting message appears only when somebody else really
    // holds the lock. An error skips the wait and is reported below, as is an error of the second
    // try.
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
    // A result without an error can still be a lock that another holder kept through the whole
    // wait. That is status 3 and not 1, since trying again later can succeed.
    if (!lock->held()) {
        printLine(underWaySentence(lock->underWay()) + " Try again when it has finished.");
        status = underWay;
        return std::nullopt;
    }
    // Moved out, so that the caller becomes the holder. `status` is not touched on this path and
    // keeps what the caller put in it.
    return std::move(*lock);
}

void printBackupOutcome(const BackupOutcome& outcome) {
    if (!outcome.copy.empty()) printLine("Copied to " + outcome.copy);
    if (outcome.copyWarning) printLine(format("Warning: the copy to the copy folder failed: %v", *outcome.copyWarning));
    for (const std::string& removed : outcome.removed) printLine("Old backup deleted: " + removed);
    for (const std::string& removed : outcome.abandoned) printLine("Deleted what an interrupted backup left: " + removed);
    if (outcome.rotationWarning) printLine(format("Warning: an old backup could not be deleted: %v", *outcome.rotationWarning));
}

std::string usageText() {
    return "Usage:\n"
           "  pelluvia-backup list                  show every backup, newest first\n"
           "  pelluvia-backup now [LABEL]           take a backup now (LABEL: letters, digits, - and _)\n"
           "  pelluvia-backup restore FILE [--yes]  put the school's data back as it was in FILE\n"
           "                                        (with Pelluvia Server stopped)\n"
           "  pelluvia-backup verify [FILE]         test-restore FILE (default: the newest backup) into a\n"
           "                                        throwaway database, and record the result\n"
           "\n"
           "Exit status: 0 done, 1 failed, 2 the database server is starting or stopping (or a wrong\n"
           "command), 3 another backup or restore is under way (waited for 10 seconds; try again later),\n"
           "4 Pelluvia Server runs and a restore needs it stopped.";
}

std::string strangerOnDatabasePortMessage(const DatabasePortCheck& port) {
    // The text depends on what the system told. A name and an id give "another program: web
    // (process id 1234)", an id alone gives only the part in brackets, and an id of 0 counts as
    // unknown even when there is a name.
    std::string who = "another program";
    if (port.stranger && !port.stranger->first.empty() && port.stranger->second != 0) {
        who += format(": %s (process id %s)", port.stranger->first, std::to_string(port.stranger->second));
    } else if (port.stranger && port.stranger->second != 0) {
        who += format(" (process id %s)", std::to_string(port.stranger->second));
    } else {
        who += ", of an account this one may not look into";
    }
    return format("Port %s, where Pelluvia Server's database server answers, is held by %s. Nothing was sent "
                  "to it: the database password goes to Pelluvia Server's own database server only. Stop that "
                  "program, then try again.",
                  LaunchLayout::dbPort, who);
}

bool databaseServerRunning() {
    return connectOnce(std::string(LaunchLayout::dbHost) + ":" + std::string(LaunchLayout::dbPort));
}

std::string readableSize(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    const char* units[] = {"KB", "MB", "GB", "TB"};
    // Counts in tenths of a unit, which gives one decimal without floating point: 1536 bytes
    // become 15 tenths, "1.5 KB". Division rounds down, so 1048575 bytes are "1023.9 KB" and not
    // "1024.0 KB".
    uint64_t tenths = bytes * 10 / 1024;
    size_t unit = 0;
    // 10240 tenths are 1024 units, enough for the next one. The second condition stops at TB, so
    // larger sizes stay a big number of TB.
    while (tenths >= 10240 && unit + 1 < std::size(units)) {
        tenths /= 1024;
        ++unit;
    }
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
}

int listBackups(const LaunchLayout& layout) {
    printBackups(layout.backupsDir);
    // The outer optional says whether there is a copy folder at all, the Result inside whether it
    // can be used. An unusable one is explained, but the listing still counts as done.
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
    // Checked before the port and the lock, because the label becomes part of the file name. An
    // empty label is allowed and means a backup without one.
    if (!label.empty() && !isValidLabel(label)) {
        printLine("A label may hold only letters, digits, - and _ (at most 40): " + label);
        return failed;
    }
    // The password goes to the school's own database server only: another program on its port
    // (which may be another account's, waiting for it) gets nothing.
    const DatabasePortCheck port = checkDatabasePort(layout);
    // Nothing answers and nothing holds the port, so the server is stopped. The lock has not been
    // taken yet at this point, and this function does not take it on this path.
    if (!port.answers && !port.stranger) return backUpWithOwnServer(layout, label);
    if (!port.ours) {
        printLine(strangerOnDatabasePortMessage(port));
        return failed;
    }
    int status = done;
    // Held in a named variable until the function returns, so that it covers the backup and the
    // report after it.
    const std::optional<BackupLock> lock = takeBackupLock(layout, backupOperation::backup, status);
    if (!lock) return status;
    printLine("Taking a backup of the school's data...");
    const Result<BackupOutcome> outcome = makeBackup(layout, *lock, label);
    if (!outcome) {
        printLine(format("The backup failed: %v", outcome.error()));
        return failed;
    }
    printLine("Backup written: " + outcome->file + " (" + readableSize(outcome->size) + ")");
    printBackupOutcome(*outcome);
    return done;
}

}  // namespace pelluvia

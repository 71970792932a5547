#include "backup/tool.h"

#include "backup/backup.h"
#include "backup/restore.h"
#include "backup/verify.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/console.h"
#include "server/port_probe.h"

namespace pelluvia {

namespace {

constexpr int done = 0;
constexpr int failed = 1;

std::string twoDigits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

std::string readableTime(const LocalTime& time) {
    return std::to_string(time.year) + "-" + twoDigits(time.month) + "-" + twoDigits(time.day) + " " +
           twoDigits(time.hour) + ":" + twoDigits(time.minute) + ":" + twoDigits(time.second);
}

void printBackups(const std::string& folder) {
    printLine("Backups in " + folder + ":");
    if (!dirExists(folder)) {
        printLine("  (this folder cannot be reached)");
        return;
    }
    const std::vector<FoundBackup> backups = findBackups(folder);
    if (backups.empty()) printLine("  (none yet)");
    for (const FoundBackup& backup : backups) {
        std::string size = readableSize(backup.size);
        size.insert(0, size.size() < 10 ? 10 - size.size() : 0, ' ');
        std::string line = "  " + readableTime(backup.parsed.taken) + "  " + size + "  " + backup.name;
        if (!backup.parsed.label.empty()) line += "  (" + backup.parsed.label + ")";
        line += testRestoreNote(testRestoreRecordOf(backup.path));
        printLine(line);
    }
}

}  // namespace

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
           "                                        throwaway database, and record the result";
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
    if (const std::optional<std::string> copyFolder = backupCopyFolder(layout)) {
        printLine();
        printBackups(*copyFolder);
    }
    return done;
}

int backUpNow(const LaunchLayout& layout, const std::string& label) {
    if (!label.empty() && !isValidLabel(label)) {
        printLine("A label may hold only letters, digits, - and _ (at most 40): " + label);
        return failed;
    }
    if (!databaseServerRunning()) return backUpWithOwnServer(layout, label);
    printLine("Taking a backup of the school's data...");
    const Result<BackupOutcome> outcome = makeBackup(layout, label);
    if (!outcome) {
        printLine(format("The backup failed: %v", outcome.error()));
        return failed;
    }
    printLine("Backup written: " + outcome->file + " (" + readableSize(outcome->size) + ")");
    printBackupOutcome(*outcome);
    return done;
}

}  // namespace pelluvia

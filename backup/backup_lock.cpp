/*
 * Takes a data folder's lock through the platform functions and keeps a one-line note in the same
 * file, so that a process finding it taken can say who has it. tryLock opens the file, tries the
 * lock once, then either writes its own note or reads the other holder's. lockWaiting repeats that
 * until it succeeds, fails or runs out of time. underWaySentence turns the note that was read into
 * text for people.
 */
#include "backup/backup_lock.h"

#include <thread>

#include "backup/rotation.h"
#include "common/paths.h"
#include "common/text.h"

namespace pelluvia {

namespace {

std::string twoDigits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

// Gives exactly 19 characters for a four-digit year, the length parseBackupOperationLine insists
// on; changing this format means changing that check.
std::string readableNow() {
    const LocalTime now = localTimeNow();
    return std::to_string(now.year) + "-" + twoDigits(now.month) + "-" + twoDigits(now.day) + " " +
           twoDigits(now.hour) + ":" + twoDigits(now.minute) + ":" + twoDigits(now.second);
}

}  // namespace

// The name must hold no tab, since the reader splits at the first two.
std::string backupOperationLine(const BackupOperation& operation) {
    return operation.name + "\t" + operation.since + "\t" + operation.pid + "\n";
}

std::optional<BackupOperation> parseBackupOperationLine(std::string_view line) {
    if (!line.ends_with('\n')) return std::nullopt;  // not written in full yet
    line.remove_suffix(1);
    const size_t first = line.find('\t');
    const size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos || first == 0) return std::nullopt;
    // For "a", a tab, "2026-12-17 09:30:00", a tab and "412", the tabs are at 1 and 21, so this
    // takes 21 - 1 - 1 = 19 characters from 2.
    const std::string_view since = line.substr(first + 1, second - first - 1);
    if (since.size() != 19) return std::nullopt;
    return BackupOperation{std::string(line.substr(0, first)), std::string(since), std::string(line.substr(second + 1))};
}

std::string underWaySentence(const std::optional<BackupOperation>& underWay) {
    if (!underWay) return "Another backup or restore is under way.";
    std::string name = underWay->name;
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return format("%s has been under way since %s.", name, underWay->since);
}

Result<BackupLock> BackupLock::tryLock(const std::string& dataRoot, std::string_view operation) {
    const std::string path = joinPath({dataRoot, "backup.lock"});
    Result<File> file = openBackupLockFile(path);
    if (!file) return std::unexpected(file.error());
    const Result<bool> taken = tryLockBackupLockFile(*file, path);
    if (!taken) return std::unexpected(taken.error());
    BackupLock lock;
    if (!*taken) {
        lock.underWay_ = parseBackupOperationLine(readBackupLockText(*file));
        return lock;
    }
    lock.held_ = true;
    lock.operation_ = BackupOperation{std::string(operation), readableNow(), currentProcessId()};
    // Only what others are told: a lock file that cannot be written still locks.
    (void)writeBackupLockText(*file, backupOperationLine(lock.operation_));
    // The open file moves into the result because closing it would let go of the lock.
    lock.file_ = std::move(*file);
    return lock;
}

Result<BackupLock> BackupLock::lockWaiting(const std::string& dataRoot, std::string_view operation,
                                           std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        Result<BackupLock> lock = tryLock(dataRoot, operation);
        // Checked after the attempt, so even a wait of zero tries once. Errors return at once; at
        // the deadline the caller gets the lock not held, with the other holder's note.
        if (!lock || lock->held() || std::chrono::steady_clock::now() >= deadline) return lock;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace pelluvia

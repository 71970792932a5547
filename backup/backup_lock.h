// One backup, copy, rotation, restore or test restore at a time per data folder, across
// processes: the launcher's backup thread and every pelluvia-backup take this lock first.
//
// The lock is the file "backup.lock" in the data folder: an exclusive flock on POSIX, a LockFileEx
// byte-range lock far past the file's end on Windows. The system lets go of it when its holder
// ends, killed included, so a holder that died never keeps the folder taken. The holder writes
// what it does and since when into the file, for the one that finds it taken to say.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/files.h"

namespace pelluvia {

// What the holder of the lock does, as it wrote it down.
struct BackupOperation {
    std::string name;   // one of the operation names below
    std::string since;  // its local start time, "YYYY-MM-DD HH:MM:SS"
    std::string pid;    // the holder's process id

    bool operator==(const BackupOperation&) const = default;
};

// The names of the operations, as a sentence names them.
namespace backupOperation {
inline constexpr std::string_view automaticBackup = "the automatic backup of Pelluvia Server";
inline constexpr std::string_view backup = "a backup (pelluvia-backup now)";
inline constexpr std::string_view restore = "a restore (pelluvia-backup restore)";
inline constexpr std::string_view testRestore = "a test restore (pelluvia-backup verify)";
}  // namespace backupOperation

// Held until it is destroyed (or the process ends).
class BackupLock {
public:
    // How long pelluvia-backup waits for a lock another holder has.
    static constexpr std::chrono::seconds toolWait{10};

    // Takes the lock of `dataRoot` for `operation` without waiting. When another holder has it,
    // the result is not held() and underWay() says what that holder does. An error only when the
    // lock file cannot be opened or locked at all.
    static Result<BackupLock> tryLock(const std::string& dataRoot, std::string_view operation);

    // The same, trying again until `wait` has passed.
    static Result<BackupLock> lockWaiting(const std::string& dataRoot, std::string_view operation,
                                          std::chrono::milliseconds wait);

    BackupLock(BackupLock&&) noexcept = default;
    BackupLock& operator=(BackupLock&&) noexcept = default;
    BackupLock(const BackupLock&) = delete;
    BackupLock& operator=(const BackupLock&) = delete;

    bool held() const { return held_; }
    // When not held: what the other holder does (nothing when it has not written it yet).
    const std::optional<BackupOperation>& underWay() const { return underWay_; }
    // When held: what this holder wrote down.
    const BackupOperation& operation() const { return operation_; }

private:
    BackupLock() = default;
    File file_;
    bool held_ = false;
    BackupOperation operation_;
    std::optional<BackupOperation> underWay_;
};

// The sentence that says which operation is under way since when: "A restore (pelluvia-backup
// restore) has been under way since 2026-12-17 09:30:00." or, when the holder wrote nothing
// yet, "Another backup or restore is under way."
std::string underWaySentence(const std::optional<BackupOperation>& underWay);

// The lock file's one line, and the operation read back from it (nothing for anything else).
std::string backupOperationLine(const BackupOperation& operation);
std::optional<BackupOperation> parseBackupOperationLine(std::string_view line);

// The platform's half, on the open lock file.
Result<File> openBackupLockFile(const std::string& path);
// True when taken, false when another holder has it.
Result<bool> tryLockBackupLockFile(const File& file, const std::string& path);
// Replaces the file's text (the lock itself never covers the text, so others read it).
MaybeError writeBackupLockText(const File& file, std::string_view text);
std::string readBackupLockText(const File& file);
// This process's id, as text.
std::string currentProcessId();

}  // namespace pelluvia

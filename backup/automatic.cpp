#include "backup/automatic.h"

#include "backup/verify.h"
#include "common/files.h"
#include "server/console.h"
#include "server/log.h"

namespace pelluvia {

namespace {

int64_t ageInSeconds(const LocalTime& then, const LocalTime& now) {
    return secondsSinceEpoch(now) - secondsSinceEpoch(then);
}

std::optional<LocalTime> newestBackupIn(const std::string& folder) {
    const std::vector<FoundBackup> found = findBackups(folder);
    if (found.empty()) return std::nullopt;
    return found.front().parsed.taken;
}

}  // namespace

std::optional<std::string> backupHealthWarning(const std::optional<LocalTime>& newestBackup,
                                               const std::optional<LocalTime>& firstStart, const LocalTime& now,
                                               const std::string& backupsDir) {
    constexpr int64_t day = 86400;
    if (newestBackup) {
        const int64_t age = ageInSeconds(*newestBackup, now);
        if (age <= 3 * day) return std::nullopt;
        return format("Warning: the newest backup of the school's data is %s days old (see launcher.log for why). "
                      "Backups are in %s",
                      std::to_string(age / day), backupsDir);
    }
    if (!firstStart || ageInSeconds(*firstStart, now) <= day) return std::nullopt;
    return format("Warning: there is no backup of the school's data yet (see launcher.log for why). Backups are "
                  "kept in %s",
                  backupsDir);
}

std::optional<LocalTime> firstStartOf(const std::string& launcherLog) {
    Result<File> log = openForReading(launcherLog);
    if (!log) return std::nullopt;
    std::string head(21, '\0');
    const Result<size_t> got = log->read(head.data(), head.size());
    if (!got || *got != head.size() || head[0] != '[' || head[20] != ']') return std::nullopt;
    // "[YYYY-MM-DD HH:MM:SS]" has the layout of a backup's time with other separators.
    std::string name = "pelluvia-" + head.substr(1, 10) + "_" + head.substr(12, 2) + head.substr(15, 2) +
                       head.substr(18, 2) + ".sql.gz";
    const std::optional<BackupName> parsed = parseBackupName(name);
    if (!parsed || head[11] != ' ' || head[14] != ':' || head[17] != ':') return std::nullopt;
    return parsed->taken;
}

bool backupDue(const std::optional<LocalTime>& newestBackup, const LocalTime& now) {
    const auto due = std::chrono::duration_cast<std::chrono::seconds>(BackupSchedule::backUpWhenOlderThan).count();
    return !newestBackup || ageInSeconds(*newestBackup, now) > due;
}

struct AutomaticBackups::State {
    LaunchLayout layout;
    BackupStop backupStop;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool finished = false;
    bool copyWarned = false;
    bool afterUpgrade = false;  // until the after-upgrade backup is complete

    // One check: a backup when one is due. Gives how long to wait for the next.
    std::chrono::hours check() {
        if (!afterUpgrade && !backupDue(newestBackupIn(layout.backupsDir), localTimeNow())) {
            return BackupSchedule::checkEvery;
        }
        logf("Taking a backup of the school's data into %s", layout.backupsDir);
        const Result<BackupOutcome> outcome = makeBackup(layout, afterUpgrade ? "after-upgrade" : "", &backupStop);
        if (!outcome) {
            if (backupStop.requested()) {
                logf("Backup stopped: Pelluvia Server is stopping; its partial files were removed");
            } else {
                logf("Backup failed, trying again in an hour: %v", outcome.error());
            }
            return BackupSchedule::retryAfterFailure;
        }
        afterUpgrade = false;
        logf("Backup written: %s (%s bytes)", outcome->file, std::to_string(outcome->size));
        if (!outcome->copy.empty()) logf("Backup copied to %s", outcome->copy);
        if (outcome->copyWarning) {
            logf("warning: could not copy the backup to the folder named in %s: %v", layout.backupFolderFile,
                 *outcome->copyWarning);
            if (!copyWarned) {
                printLine(format("Warning: could not copy the backup to the folder named in %s (see launcher.log).",
                                 layout.backupFolderFile));
                copyWarned = true;
            }
        }
        for (const std::string& removed : outcome->removed) logf("Old backup deleted: %s", removed);
        for (const std::string& removed : outcome->abandoned) logf("Deleted what an interrupted backup left: %s", removed);
        if (outcome->rotationWarning) logf("warning: could not delete an old backup: %v", *outcome->rotationWarning);
        if (testRestoreDue(newestTestRestore(layout.backupsDir), localTimeNow())) weeklyTestRestore(outcome->file);
        return BackupSchedule::checkEvery;
    }

    // The weekly test restore of the backup just written.
    void weeklyTestRestore(const std::string& file) {
        logf("Test restore of %s into a database of its own", file);
        const TestRestore result = testRestore(layout, file, &backupStop);
        if (backupStop.requested()) {
            logf("Test restore stopped: Pelluvia Server is stopping");
            return;
        }
        for (const std::string& line : result.lines) logf("  %s", line);
        if (MaybeError error = recordTestRestore(result)) logf("warning: could not record the test restore: %v", *error);
        std::string warning;
        switch (result.verdict) {
        case TestRestore::Verdict::passed:
            logf("The test restore passed: %s loads completely.", file);
            return;
        case TestRestore::Verdict::skipped:
            warning = result.error;
            break;
        case TestRestore::Verdict::failed:
            warning = testRestoreFailedWarning(result);
            break;
        }
        logf("%s", warning);
        printLine(warning);
    }

    void run() {
        for (;;) {
            const std::chrono::hours wait = check();
            std::unique_lock lock(mutex);
            if (changed.wait_for(lock, wait, [this] { return stopping; })) break;
        }
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    }
};

AutomaticBackups::AutomaticBackups(const LaunchLayout& layout, bool afterUpgrade)
    : state_(std::make_shared<State>()) {
    state_->layout = layout;
    state_->afterUpgrade = afterUpgrade;
    const std::optional<std::string> warning = backupHealthWarning(
        newestBackupIn(layout.backupsDir), firstStartOf(layout.launcherLog), localTimeNow(), layout.backupsDir);
    if (warning) {
        printLine(*warning);
        logf("%s", *warning);
    }
    startBackupThread([state = state_] { state->run(); });
}

AutomaticBackups::~AutomaticBackups() {
    stop();
}

void AutomaticBackups::stop() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    lock.unlock();
    state_->backupStop.request();
    lock.lock();
    state_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return state_->finished; });
}

}  // namespace pelluvia

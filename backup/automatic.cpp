/*
 * Decides when the school's data needs a backup, takes it on a background thread and turns the
 * results into health warnings. The constructor fills the shared State, gives the first warning
 * and starts State::run(), which alternates between check(), the daily warning and sleep. check()
 * judges by the times in backup file names, makes the backup under the backup lock, then may
 * test-restore it; what fails is remembered in State for the next warning. stop() sets a flag that
 * wakes the loop and separately interrupts work under way, then waits a limited time for the
 * thread to report its end.
 */
#include "backup/automatic.h"

#include "backup/verify.h"
#include "common/files.h"
#include "server/console.h"
#include "server/log.h"

namespace pelluvia {

namespace {

// Positive when `then` is in the past, negative when it is later than `now`; callers rely on the
// sign. From 10:00 to 10:01 gives 60.
int64_t ageInSeconds(const LocalTime& then, const LocalTime& now) {
    return secondsSinceEpoch(now) - secondsSinceEpoch(then);
}

// Keeps the last two decimal digits and pads with a zero: 7 gives "07", 12 gives "12". The value
// must not be negative.
std::string twoDigits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

std::string readableDate(const LocalTime& time) {
    return std::to_string(time.year) + "-" + twoDigits(time.month) + "-" + twoDigits(time.day);
}

std::string readableTime(const LocalTime& time) {
    return readableDate(time) + " " + twoDigits(time.hour) + ":" + twoDigits(time.minute);
}

// A folder that can't be listed gives no names, so it looks the same as one without backups: both
// times stay empty and a backup counts as due.
NewestBackups newestBackupsIn(const std::string& folder, const LocalTime& now) {
    std::vector<std::string> names;
    for (const FoundBackup& backup : findBackups(folder)) names.push_back(backup.name);
    return newestBackups(names, now);
}

}  // namespace

NewestBackups newestBackups(const std::vector<std::string>& fileNames, const LocalTime& now) {
    NewestBackups found;
    for (const std::string& name : fileNames) {
        const std::optional<BackupName> parsed = parseBackupName(name);
        if (!parsed) continue;
        // The reference picks which of the two maxima this name competes for, so one comparison
        // below serves both. A backup named exactly `now` counts as newest, not future. With now
        // at 12:00 and names for 09:00, 11:00 and 13:00, newest ends as 11:00 and future as 13:00.
        std::optional<LocalTime>& newest = parsed->taken > now ? found.future : found.newest;
        if (!newest || parsed->taken > *newest) newest = parsed->taken;
    }
    return found;
}

std::vector<std::string> backupHealthWarnings(const BackupHealth& health, const LocalTime& now,
                                              const LaunchLayout& layout) {
    constexpr int64_t day = 86400;
    std::vector<std::string> warnings;
    if (const std::optional<LocalTime>& newest = health.backups.newest) {
        const int64_t age = ageInSeconds(*newest, now);
        // Exactly 3 days (259200 s) gives no warning yet. The division below drops the part day,
        // so 300000 s is reported as 3 days and 345600 s as 4.
        if (age > 3 * day) {
            warnings.push_back(format("Warning: the newest backup of the school's data is %s days old (see "
                                      "launcher.log for why). Backups are in %s",
                                      std::to_string(age / day), layout.backupsDir));
        }
    } else if (health.firstStart && ageInSeconds(*health.firstStart, now) > day) {
        warnings.push_back(format("Warning: there is no backup of the school's data yet (see launcher.log for why). "
                                  "Backups are kept in %s",
                                  layout.backupsDir));
    }
    // Independent of the test above: when the only backups are named later than now, the console
    // can show both "no backup yet" and this line.
    if (health.backups.future) {
        warnings.push_back(format("Warning: the newest backup is named %s, later than this computer's clock (%s). "
                                  "Set the clock right (date, time and time zone): backups named later than now "
                                  "are kept, but do not count as recent. Backups are in %s",
                                  readableDate(*health.backups.future), readableTime(now), layout.backupsDir));
    }
    if (health.copyFailure) {
        warnings.push_back(format("Warning: the latest backup could not be copied to the folder named in %s: %s",
                                  layout.backupFolderFile, *health.copyFailure));
    }
    if (health.failedVerification) {
        warnings.push_back(format("Warning: the test restore of a backup failed: %s", *health.failedVerification));
    }
    return warnings;
}

std::optional<LocalTime> firstStartOf(const std::string& launcherLog) {
    Result<File> log = openForReading(launcherLog);
    if (!log) return std::nullopt;
    // An entry's bracketed time takes 21 characters, with the brackets at 0 and 20. A shorter log
    // fails the size test below, so the fixed positions used after it are in range.
    std::string head(21, '\0');
    const Result<size_t> got = log->read(head.data(), head.size());
    if (!got || *got != head.size() || head[0] != '[' || head[20] != ']') return std::nullopt;
    // "[YYYY-MM-DD HH:MM:SS]" has the layout of a backup's time with other separators.
    std::string name = "pelluvia-" + head.substr(1, 10) + "_" + head.substr(12, 2) + head.substr(15, 2) +
                       head.substr(18, 2) + ".sql.gz";
    const std::optional<BackupName> parsed = parseBackupName(name);
    // The rebuilt name leaves out the characters at 11, 14 and 17, so the parser can't judge them
    // and they are tested here. The date's own hyphens went into the name with substr(1, 10).
    if (!parsed || head[11] != ' ' || head[14] != ':' || head[17] != ':') return std::nullopt;
    return parsed->taken;
}

bool backupDue(const std::optional<LocalTime>& newestBackup, const LocalTime& now) {
    // 20 hours become 72000 seconds, the unit of the age. An age of exactly 72000 is not due yet;
    // 72001 is.
    const auto due = std::chrono::duration_cast<std::chrono::seconds>(BackupSchedule::backUpWhenOlderThan).count();
    if (!newestBackup) return true;
    const int64_t age = ageInSeconds(*newestBackup, now);
    return age < 0 || age > due;
}

// Owned jointly by the AutomaticBackups object and the detached thread, so it lasts until both
// have let go. `mutex` guards only `stopping` and `finished`; the other plain fields are set by
// the constructor before the thread starts and belong to that thread afterwards.
struct AutomaticBackups::State {
    LaunchLayout layout;
    // Has a lock of its own and reaches into a running dump, copy or test restore, where
    // `stopping` is not looked at.
    BackupStop backupStop;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool finished = false;
    bool afterUpgrade = false;  // until the after-upgrade backup is complete
    // False while the school's database server is being started again (none: always serving).
    std::function<bool()> databaseServes;
    // Kept on the backup thread for the health warning.
    std::optional<std::string> copyFailure;
    std::optional<std::string> failedVerification;

    // Prints and logs the health warning, when there is one.
    void warnAboutHealth() {
        // One reading of the clock serves both the sorting of the names and the ages in the
        // warnings, so they agree.
        const LocalTime now = localTimeNow();
        const BackupHealth health{newestBackupsIn(layout.backupsDir, now), firstStartOf(layout.launcherLog),
                                  copyFailure, failedVerification};
        for (const std::string& warning : backupHealthWarnings(health, now, layout)) {
            printLine(warning);
            logf("%s", warning);
        }
    }

    // One check: a backup when one is due. Gives how long to wait for the next.
    std::chrono::minutes check() {
        // A pending after-upgrade backup skips the age test, so a recent ordinary backup can't
        // stand in for it.
        if (!afterUpgrade && !backupDue(newestBackupsIn(layout.backupsDir, localTimeNow()).newest, localTimeNow())) {
            return BackupSchedule::checkEvery;
        }
        // The function may be empty, and calling an empty std::function throws, hence the first
        // test. Asking before the lock is taken means that a postponed backup doesn't hold it.
        if (databaseServes && !databaseServes()) {
            logf("Backup postponed by a minute: the database server is being started again");
            return BackupSchedule::retryWhileDatabaseRestarts;
        }
        // Held until check() returns, so it covers the dump, the rotation and the test restore. An
        // error here means that the attempt itself failed; a lock that is not held means other
        // work has the folder, which gets the shorter wait.
        const Result<BackupLock> lock = BackupLock::tryLock(layout.dataRoot, backupOperation::automaticBackup);
        if (!lock) {
            logf("Backup failed, trying again in an hour: %v", lock.error());
            return BackupSchedule::retryAfterFailure;
        }
        if (!lock->held()) {
            logf("Backup postponed by 10 minutes: %s", underWaySentence(lock->underWay()));
            return BackupSchedule::retryWhenBusy;
        }
        logf("Taking a backup of the school's data into %s", layout.backupsDir);
        const Result<BackupOutcome> outcome =
            makeBackup(layout, *lock, afterUpgrade ? "after-upgrade" : "", &backupStop);
        if (!outcome) {
            // A stop also comes back as an error, so the request is what tells it from a real
            // failure. The wait returned then has no effect: stop() sets `stopping` before it
            // makes the request, and run() leaves at its next wait.
            if (backupStop.requested()) {
                logf("Backup stopped: Pelluvia Server is stopping; its partial files were removed");
            } else {
                logf("Backup failed, trying again in an hour: %v", outcome.error());
            }
            return BackupSchedule::retryAfterFailure;
        }
        // Cleared only after success: each postponement or failure above returns with it still
        // set, and the next check tries again with the label.
        afterUpgrade = false;
        logf("Backup written: %s (%s bytes)", outcome->file, std::to_string(outcome->size));
        if (!outcome->copy.empty()) logf("Backup copied to %s", outcome->copy);
        if (outcome->copyWarning) {
            logf("warning: could not copy the backup to the folder named in %s: %v", layout.backupFolderFile,
                 *outcome->copyWarning);
            // Said on the console at once the first time, then with the daily health warning.
            if (!copyFailure) {
                // Must come before copyFailure is assigned below, because an empty copyFailure is
                // what marks the first failure.
                printLine(format("Warning: could not copy the backup to the folder named in %s (see launcher.log).",
                                 layout.backupFolderFile));
            }
            copyFailure = outcome->copyWarning->text;
        } else if (!outcome->copy.empty()) {
            copyFailure.reset();
        }
        for (const std::string& removed : outcome->removed) logf("Old backup deleted: %s", removed);
        for (const std::string& removed : outcome->abandoned) logf("Deleted what an interrupted backup left: %s", removed);
        if (outcome->rotationWarning) logf("warning: could not delete an old backup: %v", *outcome->rotationWarning);
        // Still under the backup lock.
        if (testRestoreDue(newestTestRestore(layout.backupsDir), localTimeNow())) weeklyTestRestore(outcome->file);
        return BackupSchedule::checkEvery;
    }

    // The weekly test restore of the backup just written.
    void weeklyTestRestore(const std::string& file) {
        logf("Test restore of %s into a database of its own", file);
        const TestRestore result = testRestore(layout, file, &backupStop);
        // Comes before the result is recorded or judged, so a test cut short by a stop is not kept
        // as a failed restore.
        if (backupStop.requested()) {
            logf("Test restore stopped: Pelluvia Server is stopping");
            return;
        }
        for (const std::string& line : result.lines) logf("  %s", line);
        // A record that can't be written is only logged; the verdict below still updates the
        // warning state for this run.
        if (MaybeError error = recordTestRestore(result)) logf("warning: could not record the test restore: %v", *error);
        switch (result.verdict) {
        case TestRestore::Verdict::passed:
            logf("The test restore passed: %s loads completely.", file);
            failedVerification.reset();
            return;
        // Proves nothing about the backup, so an earlier failure stays in failedVerification.
        case TestRestore::Verdict::skipped:
            logf("%s", result.error);
            printLine(result.error);
            return;
        case TestRestore::Verdict::failed:
            // Said at once, then with the daily health warning until a test restore passes.
            logf("%s", testRestoreFailedWarning(result));
            printLine(testRestoreFailedWarning(result));
            failedVerification = file + ": " + result.error;
            return;
        }
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        // The steady clock keeps these waits unaffected when the computer's clock is changed; the
        // ages of backups use local time instead.
        Clock::time_point nextWarning = Clock::now() + BackupSchedule::warnEvery;  // the first came at start
        Clock::time_point nextCheck = Clock::now();
        for (;;) {
            if (Clock::now() >= nextCheck) nextCheck = Clock::now() + check();
            if (Clock::now() >= nextWarning) {
                warnAboutHealth();
                nextWarning = Clock::now() + BackupSchedule::warnEvery;
            }
            std::unique_lock lock(mutex);
            // Sleeps until the nearer deadline: with a check in 10 minutes and a warning in 5
            // hours, it wakes after 10 minutes. The predicate is tested before sleeping, so a stop
            // that came during check() is not missed. The mutex is free during check(), which lets
            // stop() set its flag then.
            if (changed.wait_until(lock, std::min(nextCheck, nextWarning), [this] { return stopping; })) break;
        }
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    }
};

AutomaticBackups::AutomaticBackups(const LaunchLayout& layout, bool afterUpgrade,
                                   std::function<bool()> databaseServes)
    : state_(std::make_shared<State>()) {
    state_->layout = layout;
    state_->afterUpgrade = afterUpgrade;
    state_->databaseServes = std::move(databaseServes);
    state_->failedVerification = lastTestRestoreFailure(layout.backupsDir);
    state_->warnAboutHealth();
    // The thread captures the shared pointer and not `this`, since it may outlive the object when
    // stop() gives up waiting.
    startBackupThread([state = state_] { state->run(); });
}

AutomaticBackups::~AutomaticBackups() {
    stop();
}

void AutomaticBackups::stop() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    // Released so that the kill happens without holding the mutex run() needs. `stopping` is
    // already set by now, so a dump that ends at once can't send the loop back to sleep for an
    // hour.
    lock.unlock();
    state_->backupStop.request();
    lock.lock();
    // `finished` stays true once set, so a later call returns without waiting. After a timeout the
    // thread carries on with its own share of the state.
    state_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return state_->finished; });
}

}  // namespace pelluvia

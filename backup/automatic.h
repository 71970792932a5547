// The launcher's automatic backups: a check of the newest backup once both servers are up and
// every 24 hours after, a backup on a thread of its own when the newest is older than 20 hours,
// and another try an hour after a failed one. Nothing here delays the start or the stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "server/layout.h"

namespace pelluvia {

// What the names of a backups folder say at `now`.
struct NewestBackups {
    std::optional<LocalTime> newest = std::nullopt;  // the newest backup not named later than now: the one that counts
    std::optional<LocalTime> future = std::nullopt;  // the newest of those named later than now (a clock ahead once, or behind now)
};
NewestBackups newestBackups(const std::vector<std::string>& fileNames, const LocalTime& now);

// What the health warning is made of.
struct BackupHealth {
    NewestBackups backups = {};
    std::optional<LocalTime> firstStart = std::nullopt;     // when this data folder's launcher first ran
    std::optional<std::string> copyFailure = std::nullopt;  // why the latest copy to the copy folder failed
    // The file and the error line of the latest test restore, when it failed (the launcher's
    // weekly verification fills it in).
    std::optional<std::string> failedVerification = std::nullopt;
};

// The console's warning lines about the backups' health at `now`, none when all is well:
//   - the newest backup that counts is more than 3 days old, or there is none and the first
//     start (none when unknown) was more than a day ago;
//   - a backup is named later than this computer's clock;
//   - the latest copy to the copy folder failed;
//   - the latest test restore failed.
std::vector<std::string> backupHealthWarnings(const BackupHealth& health, const LocalTime& now,
                                              const LaunchLayout& layout);

// When this data folder's launcher first ran: the time of the first entry of launcher.log, which
// is never truncated. None when the log is missing or does not start with an entry.
std::optional<LocalTime> firstStartOf(const std::string& launcherLog);

// How long to wait before the next check: a day after a backup or a check that found a recent
// one, an hour after a failed backup, 10 minutes when another backup or restore held the data
// folder's backup lock. The health warning is repeated once a day.
struct BackupSchedule {
    static constexpr std::chrono::hours warnEvery{24};
    static constexpr std::chrono::hours checkEvery{24};
    static constexpr std::chrono::hours backUpWhenOlderThan{20};
    static constexpr std::chrono::hours retryAfterFailure{1};
    static constexpr std::chrono::minutes retryWhenBusy{10};
    static constexpr std::chrono::minutes retryWhileDatabaseRestarts{1};
};

// True when a backup is due at `now`, given the newest backup: none, one older than 20 hours, or
// one named later than now (a negative age).
bool backupDue(const std::optional<LocalTime>& newestBackup, const LocalTime& now);

// Starts `run` on a thread of its own that no stop signal ever reaches (POSIX), detached.
void startBackupThread(std::function<void()> run);

// Started once both servers are up; lives until the launcher ends.
class AutomaticBackups {
public:
    // Prints and logs the health warning when there is one (and again once a day while it
    // runs), then starts the checks. After an
    // upgrade of the database the first backup is taken at once, whatever the newest backup's
    // age, and labelled "after-upgrade" (tried again an hour later, with its label, when it fails).
    // `databaseServes` says false while the school's database server is being started again: a
    // backup (and the test restore after it) then waits a minute and looks again.
    AutomaticBackups(const LaunchLayout& layout, bool afterUpgrade, std::function<bool()> databaseServes = {});
    AutomaticBackups(const AutomaticBackups&) = delete;
    AutomaticBackups& operator=(const AutomaticBackups&) = delete;
    ~AutomaticBackups();

    // Ends a backup under way (the dump is killed, its partial files removed) and every later
    // check; returns when the backup thread has let go of its files, or after 10 s at most.
    // Safe from any thread, and more than once.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pelluvia

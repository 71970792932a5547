// Backup file names and the rule that decides which backups a folder keeps. Both are pure: the
// dates come from the names, never from the files' times, which copies lose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelluvia {

// A moment of the local calendar, to the second.
struct LocalTime {
    int year = 0;
    int month = 0;   // 1..12
    int day = 0;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;

    auto operator<=>(const LocalTime&) const = default;
};

// The local time now.
LocalTime localTimeNow();

// Seconds from 1970-01-01 00:00:00 to `time` on the same calendar, ignoring time zones: enough to
// tell how far apart two local times are.
int64_t secondsSinceEpoch(const LocalTime& time);
LocalTime localTimeFromSeconds(int64_t seconds);

// What a backup's file name says: "pelluvia-YYYY-MM-DD_HHMMSS.sql.gz", or with a label
// "pelluvia-YYYY-MM-DD_HHMMSS-LABEL.sql.gz".
struct BackupName {
    LocalTime taken;
    std::string label;  // empty for an automatic backup
};

// The file name of a backup taken at `taken`, with `label` when it is not empty.
std::string backupFileName(const LocalTime& taken, std::string_view label);

// The name's date and label, or nothing when the name is not a backup's (a real calendar date and
// time, and a label of letters, digits, '-' and '_').
std::optional<BackupName> parseBackupName(std::string_view fileName);

// True for a label a backup's name may carry: 1 to 40 ASCII letters, digits, '-' and '_'.
bool isValidLabel(std::string_view label);

// The names among `fileNames` that rotation deletes at `now`. Names that are not a backup's, and
// backups named later than `now`, are never among them, and the latter count for nothing below.
// A backup is kept when any of these holds:
//   - it is one of the 3 newest;
//   - it is the newest of its calendar day, and that day is among the 7 most recent days that
//     have a backup;
//   - it is the newest of its ISO week, among the 5 most recent weeks that have a backup;
//   - it is the newest of its month, among the 12 most recent months that have a backup;
//   - it has a label and is less than 90 days old.
std::vector<std::string> backupsToDelete(const std::vector<std::string>& fileNames, const LocalTime& now);

}  // namespace pelluvia

/*
 * Names backup files after the local time they were taken, reads such names back, and picks the
 * old backups that may go. backupsToDelete works from file names alone: parseBackupName turns each
 * into a time and a label, secondsSinceEpoch makes the time a number to sort and subtract, and the
 * day, week and month rules group those numbers. It only returns names and touches no file. Times
 * are wall-clock times with no zone attached, so the calendar arithmetic treats each day as 86400
 * seconds.
 */
#include "backup/rotation.h"

#include <algorithm>
#include <map>
#include <set>

#include "server/log.h"

namespace pelluvia {

namespace {

constexpr std::string_view prefix = "pelluvia-";
constexpr std::string_view suffix = ".sql.gz";

// Days from 1970-01-01 to the date, on the proleptic Gregorian calendar.
int64_t daysFromCivil(int year, int month, int day) {
    // The year is counted from March, so a leap day comes last: 2024-02-29 becomes day 365,
    // counted from 0, of year 2023.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // (153 * m + 2) / 5 gives the days before month m, with March as 0: 0, 31, 61, 92 and so on.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days. The subtraction moves day 0 from 0000-03-01 to
    // 1970-01-01, whose sum before it is 4 * 146097 + 135080 = 719468.
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of daysFromCivil, through the same years that start in March.
void civilFromDays(int64_t days, int& year, int& month, int& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // Takes out the leap days before dividing, or the last days of a year could slip into the
    // next: day 146096 gives 145999 / 365 = 399, still within the era.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month must be 1 to 12, as it indexes the table; parseBackupName tests it before calling.
    return month == 2 && leap ? 29 : days[month - 1];
}

// The digits at `at`, `count` of them, as a number; nothing when any is not a digit.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::string twoDigits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

// The day number of the Thursday of the ISO week that holds `days`: one key per ISO week.
int64_t isoWeekKey(int64_t days) {
    // The second % 7 is for days before 1970, where the first can give a negative remainder.
    const int64_t weekday = ((days + 3) % 7 + 7) % 7;  // Monday 0; 1970-01-01 was a Thursday
    // Day 0 (Thursday) and day 3 (Sunday) both give 0; day 4, the next Monday, gives 7.
    return days - weekday + 3;
}

}  // namespace

int64_t secondsSinceEpoch(const LocalTime& time) {
    return daysFromCivil(time.year, time.month, time.day) * 86400 + time.hour * 3600 + time.minute * 60 + time.second;
}

LocalTime localTimeFromSeconds(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division rounds towards zero, so times before 1970 need a step back: -1 becomes day -1 with
    // 86399 seconds, 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    LocalTime time;
    civilFromDays(days, time.year, time.month, time.day);
    time.hour = static_cast<int>(rest / 3600);
    time.minute = static_cast<int>(rest / 60 % 60);
    time.second = static_cast<int>(rest % 60);
    return time;
}

LocalTime localTimeNow() {
    const std::tm local = localNow();
    return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

bool isValidLabel(std::string_view label) {
    // With no dot or slash allowed, a label can't add a folder or another extension to the file
    // name.
    if (label.empty() || label.size() > 40) return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string backupFileName(const LocalTime& taken, std::string_view label) {
    std::string name(prefix);
    name += std::to_string(taken.year) + "-" + twoDigits(taken.month) + "-" + twoDigits(taken.day) + "_" +
            twoDigits(taken.hour) + twoDigits(taken.minute) + twoDigits(taken.second);
    // The label goes in unchecked; parseBackupName refuses the name later unless the label passes
    // isValidLabel.
    if (!label.empty()) name += "-" + std::string(label);
    return name + std::string(suffix);
}

std::optional<BackupName> parseBackupName(std::string_view name) {
    // pelluvia-YYYY-MM-DD_HHMMSS[-LABEL].sql.gz
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    name.remove_suffix(suffix.size());
    // 17 is the length of "2025-03-09_140507". Testing it first keeps the indexing within the
    // name.
    if (name.size() < 17 || name[4] != '-' || name[7] != '-' || name[10] != '_') return std::nullopt;
    const auto year = digits(name, 0, 4), month = digits(name, 5, 2), day = digits(name, 8, 2);
    const auto hour = digits(name, 11, 2), minute = digits(name, 13, 2), second = digits(name, 15, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    BackupName parsed{LocalTime{*year, *month, *day, *hour, *minute, *second}, ""};
    if (name.size() > 17) {
        // A dash with nothing after it is refused too, since an empty label is not valid.
        if (name[17] != '-' || !isValidLabel(name.substr(18))) return std::nullopt;
        parsed.label = std::string(name.substr(18));
    }
    return parsed;
}

// The rules add up: a backup stays if any one of them keeps it. Names that parseBackupName refuses
// are never returned, so other files in the folder are left alone.
std::vector<std::string> backupsToDelete(const std::vector<std::string>& fileNames, const LocalTime& now) {
    struct Backup {
        std::string name;
        int64_t seconds;
        bool labelled;
    };
    // A backup named later than now (taken while the clock was ahead, or now that it is behind)
    // is kept, and takes no place among the newest: the backups taken now are ranked by
    // themselves, so the newest of them is never deleted.
    const int64_t nowSeconds = secondsSinceEpoch(now);
    std::vector<Backup> backups;
    for (const std::string& name : fileNames) {
        if (const std::optional<BackupName> parsed = parseBackupName(name)) {
            const int64_t seconds = secondsSinceEpoch(parsed->taken);
            if (seconds > nowSeconds) continue;
            backups.push_back(Backup{name, seconds, !parsed->label.empty()});
        }
    }
    // Newest first; two backups of the same second in name order, so the outcome never depends
    // on the order in which the folder listed them.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
        return a.seconds != b.seconds ? a.seconds > b.seconds : a.name < b.name;
    });

    std::set<std::string> keep;
    for (size_t i = 0; i < backups.size() && i < 3; ++i) keep.insert(backups[i].name);

    // The newest backup of each of the `count` most recent periods that have one.
    const auto keepNewestPerPeriod = [&backups, &keep](size_t count, auto periodOf) {
        std::set<int64_t> periodsSeen;
        for (const Backup& backup : backups) {
            // Periods without a backup don't use up the count, so seven days may reach back
            // further than a week. The loop ends at the first backup of one period too many.
            if (periodsSeen.size() == count && !periodsSeen.contains(periodOf(backup))) break;
            // The list runs newest first, so the backup that first adds a period is the newest in
            // it.
            if (periodsSeen.insert(periodOf(backup)).second) keep.insert(backup.name);
        }
    };
    const auto dayOf = [](const Backup& backup) {
        // Rounds down before 1970 as well: -1 gives day -1, where plain division would give 0.
        return backup.seconds >= 0 ? backup.seconds / 86400 : (backup.seconds - 86399) / 86400;
    };
    keepNewestPerPeriod(7, dayOf);
    keepNewestPerPeriod(5, [&dayOf](const Backup& backup) { return isoWeekKey(dayOf(backup)); });
    keepNewestPerPeriod(12, [](const Backup& backup) {
        const LocalTime taken = localTimeFromSeconds(backup.seconds);
        // Numbers months without gaps across years: December 2024 is 24299, January 2025 is 24300.
        return static_cast<int64_t>(taken.year) * 12 + taken.month - 1;
    });

    std::vector<std::string> doomed;
    for (const Backup& backup : backups) {
        if (keep.contains(backup.name)) continue;
        // Labelled backups also count in the rules above; this only spares those that they would
        // drop, until they are 90 days old.
        if (backup.labelled && nowSeconds - backup.seconds < 90 * 86400) continue;
        doomed.push_back(backup.name);
    }
    return doomed;
}

}  // namespace pelluvia

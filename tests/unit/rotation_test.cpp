#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "backup/backup.h"
#include "backup/rotation.h"
#include "common/files.h"
#include "common/paths.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

LocalTime at(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    return LocalTime{year, month, day, hour, minute, second};
}

std::string backup(const LocalTime& taken, std::string_view label = "") {
    return backupFileName(taken, label);
}

TEST(BackupName, WrittenAndReadBack) {
    EXPECT_EQ(backup(at(2026, 3, 7, 9, 5, 2)), "pelluvia-2026-03-07_090502.sql.gz");
    EXPECT_EQ(backup(at(2026, 12, 31, 23, 59, 59), "before-restore"), "pelluvia-2026-12-31_235959-before-restore.sql.gz");
    const std::optional<BackupName> parsed = parseBackupName("pelluvia-2026-12-31_235959-after-upgrade.sql.gz");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->taken, at(2026, 12, 31, 23, 59, 59));
    EXPECT_EQ(parsed->label, "after-upgrade");
}

TEST(BackupName, OnlyRealBackupNamesMatch) {
    const char* notBackups[] = {
        "pelluvia-2026-02-30_120000.sql.gz",       // no such day
        "pelluvia-2025-02-29_120000.sql.gz",       // not a leap year
        "pelluvia-2026-13-01_120000.sql.gz",
        "pelluvia-2026-01-01_240000.sql.gz",
        "pelluvia-2026-01-01_120000.sql",
        "pelluvia-2026-01-01_120000.sql.gz.partial",
        ".pelluvia-2026-01-01_120000.sql.gz.partial",
        "pelluvia-2026-01-01_120000-.sql.gz",      // an empty label
        "pelluvia-2026-01-01_120000-a b.sql.gz",   // a blank in the label
        "pelluvia-2026-01-01_12000.sql.gz",
        "school-2026-01-01_120000.sql.gz",
        "PELLUVIA-2026-01-01_120000.sql.gz",
    };
    for (const char* name : notBackups) EXPECT_FALSE(parseBackupName(name)) << name;
    EXPECT_TRUE(parseBackupName("pelluvia-2024-02-29_000000.sql.gz"));
}

TEST(BackupName, LocalTimeArithmeticRoundTrips) {
    for (const LocalTime& time : {at(1970, 1, 1, 0, 0, 0), at(2000, 2, 29, 23, 59, 59), at(2026, 12, 31, 7, 8, 9)}) {
        EXPECT_EQ(localTimeFromSeconds(secondsSinceEpoch(time)), time);
    }
    EXPECT_EQ(secondsSinceEpoch(at(2026, 3, 1, 0, 0, 0)) - secondsSinceEpoch(at(2026, 2, 28, 0, 0, 0)), 86400);
}

// The rule over small sets of names, each case with the names it must delete.
TEST(BackupRotation, Table) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        LocalTime now;
        std::set<std::string> deleted;
    };
    const LocalTime now = at(2026, 6, 15, 12);
    const Case cases[] = {
        {"nothing to rotate", {}, now, {}},
        {"three backups of one day are all kept",
         {backup(at(2026, 6, 15, 1)), backup(at(2026, 6, 15, 2)), backup(at(2026, 6, 15, 3))}, now, {}},
        {"a fourth of the same day goes",
         {backup(at(2026, 6, 15, 1)), backup(at(2026, 6, 15, 2)), backup(at(2026, 6, 15, 3)), backup(at(2026, 6, 15, 4))},
         now, {backup(at(2026, 6, 15, 1))}},
        {"the newest of each earlier day stays, the others of that day go",
         {backup(at(2026, 6, 10, 8)), backup(at(2026, 6, 10, 20)), backup(at(2026, 6, 15, 1)), backup(at(2026, 6, 15, 2)),
          backup(at(2026, 6, 15, 3))},
         now, {backup(at(2026, 6, 10, 8))}},
        {"days are counted among days that have a backup, not on the calendar",
         // one backup a month apart each: every day is among the 7 most recent days with a backup
         {backup(at(2026, 1, 1)), backup(at(2026, 2, 1)), backup(at(2026, 3, 1)), backup(at(2026, 4, 1)),
          backup(at(2026, 5, 1)), backup(at(2026, 6, 1))},
         now, {}},
        {"a labelled backup younger than 90 days stays",
         {backup(at(2026, 6, 1, 8), "before-restore"), backup(at(2026, 6, 1, 9)), backup(at(2026, 6, 15, 1)),
          backup(at(2026, 6, 15, 2)), backup(at(2026, 6, 15, 3)), backup(at(2026, 6, 15, 4))},
         now, {backup(at(2026, 6, 15, 1))}},
        {"a labelled backup of 90 days and more goes when nothing else keeps it",
         {backup(at(2026, 3, 17, 11), "after-upgrade"), backup(at(2026, 3, 17, 12)), backup(at(2026, 6, 15, 1)),
          backup(at(2026, 6, 15, 2)), backup(at(2026, 6, 15, 3))},
         now, {backup(at(2026, 3, 17, 11), "after-upgrade")}},
        {"the newest of an ISO week stays after 7 days are taken: 2026-01-04 is a Sunday, 01-05 a Monday",
         {backup(at(2026, 1, 3)), backup(at(2026, 1, 4)), backup(at(2026, 1, 5)), backup(at(2026, 1, 6)),
          backup(at(2026, 1, 7)), backup(at(2026, 1, 8)), backup(at(2026, 1, 9)), backup(at(2026, 1, 10)),
          backup(at(2026, 1, 11))},
         at(2026, 1, 11, 13),
         // days 5..11 are the 7 most recent days; 01-04 is the newest of the week before; 01-03 only
         // shares that week (and its month, whose newest is 01-11)
         {backup(at(2026, 1, 3))}},
        {"ISO week 53 of 2026 runs from Monday 2026-12-28 to Sunday 2027-01-03: one week across the new year",
         {backup(at(2026, 12, 28)), backup(at(2027, 1, 3)), backup(at(2027, 1, 10)), backup(at(2027, 1, 11)),
          backup(at(2027, 1, 12)), backup(at(2027, 1, 13)), backup(at(2027, 1, 14)), backup(at(2027, 1, 15)),
          backup(at(2027, 1, 16))},
         at(2027, 1, 16, 13),
         // 12-28 is not the newest of its week (01-03 is), but it is the newest of December
         {}},
        {"files that are not backups are never deleted",
         {"notes.txt", "pelluvia-2026-02-30_120000.sql.gz", ".pelluvia-2026-06-15_010000.sql.gz.partial",
          backup(at(2026, 6, 15, 1)), backup(at(2026, 6, 15, 2)), backup(at(2026, 6, 15, 3)), backup(at(2026, 6, 15, 4))},
         now, {backup(at(2026, 6, 15, 1))}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> deleted = backupsToDelete(c.names, c.now);
        EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()), c.deleted) << c.what;
        EXPECT_EQ(deleted.size(), c.deleted.size()) << c.what << ": a name given twice";
    }
}

// A folder with a backup every 6 hours for 400 days, and some labelled ones: after rotation
// exactly what the rule keeps is left, and the other files of the folder are untouched.
TEST(BackupRotation, PlantedFolderOf400Days) {
    test::TempDir folder;
    const LocalTime now = at(2026, 12, 17, 13, 0, 0);
    const int64_t nowSeconds = secondsSinceEpoch(now);
    std::vector<std::string> planted;
    for (int64_t seconds = nowSeconds - 400 * 86400; seconds < nowSeconds; seconds += 6 * 3600) {
        planted.push_back(backup(localTimeFromSeconds(seconds)));
    }
    planted.push_back(backup(localTimeFromSeconds(nowSeconds - 30 * 86400 + 60), "before-restore"));
    planted.push_back(backup(localTimeFromSeconds(nowSeconds - 200 * 86400 + 60), "after-upgrade"));
    for (const std::string& name : planted) test::writeFile(folder / name, "x");
    test::writeFile(folder / "readme.txt", "not a backup");
    test::writeFile(folder / ".pelluvia-2026-12-17_120000.sql.gz.partial", "a copy under way");

    MaybeError warning;
    const std::vector<std::string> removed = rotateBackups(folder.path(), now, warning);
    EXPECT_FALSE(warning) << warning->text;

    std::set<std::string> left;
    for (const FoundBackup& found : findBackups(folder.path())) left.insert(found.name);
    const LocalTime newest = localTimeFromSeconds(nowSeconds - 6 * 3600);  // 07:00 today
    std::set<std::string> expected;
    // the 3 newest: 07:00 today, 01:00 today, 19:00 yesterday
    for (int i = 1; i <= 3; ++i) expected.insert(backup(localTimeFromSeconds(nowSeconds - i * 6 * 3600)));
    // the newest (19:00) of the 7 most recent days
    for (int day = 0; day < 7; ++day) {
        const LocalTime d = localTimeFromSeconds(nowSeconds - day * 86400);
        expected.insert(backup(at(d.year, d.month, d.day, day == 0 ? newest.hour : 19, 0, 0)));
    }
    // the newest of the 5 most recent ISO weeks: Sundays at 19:00 (2026-12-17 is a Thursday)
    for (int week = 1; week <= 4; ++week) {
        const LocalTime sunday = localTimeFromSeconds(secondsSinceEpoch(at(2026, 12, 13, 19)) - (week - 1) * 7 * 86400);
        expected.insert(backup(sunday));
    }
    // the newest of the 12 most recent months: last day at 19:00 (December: today)
    for (int m = 1; m <= 11; ++m) {
        int year = 2026, month = 12 - m;
        const LocalTime firstOfNext = at(month == 12 ? year + 1 : year, month % 12 + 1, 1, 19);
        expected.insert(backup(localTimeFromSeconds(secondsSinceEpoch(firstOfNext) - 86400)));
    }
    expected.insert(backup(localTimeFromSeconds(nowSeconds - 30 * 86400 + 60), "before-restore"));
    EXPECT_EQ(left, expected);
    EXPECT_EQ(removed.size(), planted.size() - expected.size());
    EXPECT_TRUE(test::fileExists(folder / "readme.txt"));
    EXPECT_TRUE(test::fileExists(folder / ".pelluvia-2026-12-17_120000.sql.gz.partial"));
    // A second rotation finds nothing more to delete.
    EXPECT_TRUE(rotateBackups(folder.path(), now, warning).empty());
}

// Hidden work files that a killed backup, copy or restore left: deleted once they have not been
// written for a day; a backup's or restore's files under way, and anything else, never.
TEST(AbandonedWorkFiles, OnlyOurOwnHiddenNamesUnwrittenForADay) {
    const int64_t now = 1'800'000'000;
    const int64_t dayAgo = now - 86400;
    struct Case {
        std::string name;
        int64_t modified;
        bool isFolder;
        bool abandoned;
    };
    const std::vector<Case> cases = {
        {".pelluvia-2026-12-01_120000.sql.gz.dump.partial", dayAgo - 1, false, true},
        {".pelluvia-2026-12-01_120000-before-restore.sql.gz.partial", dayAgo - 1, false, true},
        {".pelluvia-2026-12-01_120000.sql.gz.dump.log", now - 30 * 86400, false, true},
        {".restore.sql.partial", dayAgo - 1, false, true},
        {".pelluvia-work-4242-9f3c0a17be22d1e4.dump.partial", dayAgo - 1, false, true},
        {".pelluvia-work-4242-9f3c0a17be22d1e4.partial", dayAgo - 1, false, true},
        {".pelluvia-work-4242-9f3c0a17be22d1e4.dump.log", dayAgo - 1, false, true},
        {".pelluvia-work-4242-9f3c0a17be22d1e4.partial", now - 60, false, false},
        {".pelluvia-work-4242-9f3c0a17be22d1e4.txt", dayAgo - 1, false, false},
        // still within the day: a long backup or restore may be under way
        {".pelluvia-2026-12-01_120000.sql.gz.dump.partial", dayAgo, false, false},
        {".restore.sql.partial", now - 60, false, false},
        // names no backup makes, old as they are
        {"pelluvia-2026-12-01_120000.sql.gz", dayAgo - 1, false, false},
        {".pelluvia-2026-12-01_120000.sql.gz", dayAgo - 1, false, false},
        {".pelluvia-2026-13-01_120000.sql.gz.partial", dayAgo - 1, false, false},
        {".notes.txt.partial", dayAgo - 1, false, false},
        {".partial", dayAgo - 1, false, false},
        {"pelluvia-2026-12-01_120000.sql.gz.partial", dayAgo - 1, false, false},
        {".pelluvia-2026-12-01_120000.sql.gz.partial", dayAgo - 1, true, false},
    };
    for (const Case& c : cases) {
        const FolderEntry entry{c.name, c.isFolder, 10, c.modified};
        EXPECT_EQ(isAbandonedWorkFile(entry, now), c.abandoned)
            << c.name << " written " << now - c.modified << " s ago" << (c.isFolder ? " (a folder)" : "");
    }
}

// The files' own times, as the folder gives them, decide: a file aged by two days goes, a fresh
// one with the same kind of name stays.
TEST(AbandonedWorkFiles, RemovedFromAFolderByTheirWriteTime) {
    test::TempDir folder;
    const std::string old = ".pelluvia-2026-12-01_120000.sql.gz.dump.partial";
    const std::string fresh = ".pelluvia-2026-12-17_120000.sql.gz.dump.partial";
    const std::string backupName = "pelluvia-2026-12-01_120000.sql.gz";
    for (const std::string& name : {old, fresh, backupName}) test::writeFile(folder / name, "x");
    const auto twoDaysAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
    std::filesystem::last_write_time(std::filesystem::u8path(folder / old), twoDaysAgo);
    std::filesystem::last_write_time(std::filesystem::u8path(folder / backupName), twoDaysAgo);

    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(removeAbandonedWorkFiles(folder.path(), now), std::vector<std::string>{folder / old});
    EXPECT_FALSE(test::fileExists(folder / old));
    EXPECT_TRUE(test::fileExists(folder / fresh));
    EXPECT_TRUE(test::fileExists(folder / backupName));
}

}  // namespace
}  // namespace pelluvia

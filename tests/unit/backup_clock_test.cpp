// The backups' rules against a wrong clock, and the health warning; the copy folder's checks.
#include <gtest/gtest.h>

#include <set>

#include "backup/automatic.h"
#include "backup/backup.h"
#include "backup/rotation.h"
#include "common/files.h"
#include "common/paths.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

// Noon is the default hour, so a case that names just a date stands in the middle of that day.
LocalTime at(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    return LocalTime{year, month, day, hour, minute, second};
}

// Takes the name from backupFileName itself, so the tables hold times and do not repeat the name
// format.
std::string backup(const LocalTime& taken, std::string_view label = "") {
    return backupFileName(taken, label);
}

// A backup at noon of each of the `days` days before `last`, and one at `last`.
std::vector<std::string> dailyUpTo(const LocalTime& last, int days) {
    // Oldest first, in steps of 86400 seconds back from `last`, which makes days + 1 names. For
    // 2026-12-16 and 6 days these are 2026-12-10 to 2026-12-16, seven in all.
    std::vector<std::string> names;
    for (int day = days; day >= 1; --day) names.push_back(backup(localTimeFromSeconds(secondsSinceEpoch(last) - day * 86400)));
    names.push_back(backup(last));
    return names;
}

// Sets just the two paths that the expected warnings quote.
LaunchLayout testLayout() {
    LaunchLayout layout;
    layout.backupsDir = "/data/backups";
    layout.backupFolderFile = "/data/backup-folder.txt";
    return layout;
}

// Each case: a backups folder and the clock. What rotation deletes, whether a backup is due,
// and what the health warning says about the clock.
TEST(BackupClock, Table) {
    // `deleted` is a set, so the table says which backups go but not in what order.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        LocalTime now;
        std::set<std::string> deleted;
        bool due;
        std::string clockWarning;  // how the clock's warning starts
    };
    // A clock a year ahead once named a backup 2027-12-16; since then, daily backups.
    std::vector<std::string> aheadOnce = dailyUpTo(at(2026, 12, 16, 12), 6);
    aheadOnce.push_back(backup(at(2027, 12, 16, 9)));
    // A year of daily backups, then the clock falls back to 2000-01-01 (a dead battery) and a
    // backup is taken at once.
    std::vector<std::string> yearThenBehind = dailyUpTo(at(2026, 12, 16, 12), 365);
    // Five minutes past midnight; the cases that read the clock one second later therefore find
    // this backup in the past, where it counts.
    const std::string takenBehind = backup(at(2000, 1, 1, 0, 5, 0));
    yearThenBehind.push_back(takenBehind);
    // A backup counts as the newest only if it is not later than `now`. In the first case that is
    // 2026-12-16 12:00, 25 hours old, so one is due; in the second it is one hour old. With the
    // clock at 2000-01-01 00:05:01 the whole year of history lies in the future, and the newest
    // that counts is one second old. The clock's warning names the latest backup in the folder,
    // whether it counts or not.
    const Case cases[] = {
        {"a backup named a year ahead: not the newest, never deleted, and a backup is due after a day",
         aheadOnce, at(2026, 12, 17, 13),
         // the 7 daily ones are the 7 most recent days; were the one ahead counted, 2026-12-10 would go
         {},
         true,
         "Warning: the newest backup is named 2027-12-16, later than this computer's clock (2026-12-17 13:00)."},
        {"the same folder an hour after the backup: not due",
         aheadOnce, at(2026, 12, 16, 13), {}, false,
         "Warning: the newest backup is named 2027-12-16, later than this computer's clock (2026-12-16 13:00)."},
        {"a clock behind with a year of history: the new backup is kept, and the history too",
         yearThenBehind, at(2000, 1, 1, 0, 5, 1), {}, false,
         "Warning: the newest backup is named 2026-12-16, later than this computer's clock (2000-01-01 00:05)."},
        {"a second backup behind the clock, a day later: still kept, the history too",
         [&] {
             // Works on a copy, so the list that the case above and the check after the loop use
             // stays without this second backup.
             std::vector<std::string> names = yearThenBehind;
             names.push_back(backup(at(2000, 1, 2, 0, 5, 0)));
             return names;
         }(),
         at(2000, 1, 2, 0, 5, 1), {}, false,
         "Warning: the newest backup is named 2026-12-16, later than this computer's clock (2000-01-02 00:05)."},
        {"only backups named later than now: none counts, so one is due",
         {backup(at(2026, 12, 18, 9))}, at(2026, 12, 17, 13), {}, true,
         "Warning: the newest backup is named 2026-12-18, later than this computer's clock (2026-12-17 13:00)."},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> deleted = backupsToDelete(c.names, c.now);
        EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()), c.deleted) << c.what;

        const NewestBackups newest = newestBackups(c.names, c.now);
        // `newest` is empty when no backup counts, as in the last case. When set, it must not lie
        // after the clock, or the age worked out from it would be negative.
        ASSERT_TRUE(!newest.newest || *newest.newest <= c.now) << c.what;
        EXPECT_EQ(backupDue(newest.newest, c.now), c.due) << c.what;

        // Only `backups` is filled in, so the clock's warning must be the only one, even in the
        // last case, where no backup counts.
        const std::vector<std::string> warnings = backupHealthWarnings(BackupHealth{.backups = newest}, c.now, testLayout());
        // An assertion that ends the test, because the next line reads the first element.
        ASSERT_EQ(warnings.size(), 1u) << c.what;
        EXPECT_TRUE(warnings[0].starts_with(c.clockWarning)) << c.what << ": " << warnings[0];
    }
    // The backup just taken behind the clock is the newest that counts.
    EXPECT_EQ(newestBackups(yearThenBehind, at(2000, 1, 1, 0, 5, 1)).newest, at(2000, 1, 1, 0, 5, 0));
}

// The limit lies just above 20 hours: a backup exactly that old is not due yet, one a minute older
// is. A time in the future makes the age negative, which must give "due" and not "very recent";
// otherwise a backup named a year ahead would hold off new ones for that year.
TEST(BackupClock, ANegativeAgeIsDue) {
    struct Case {
        LocalTime newest;
        LocalTime now;
        bool due;
    };
    const Case cases[] = {
        {at(2026, 12, 17, 12), at(2026, 12, 17, 13), false},      // an hour old
        {at(2026, 12, 16, 16, 59), at(2026, 12, 17, 13), true},   // 20 hours and a minute
        {at(2026, 12, 16, 17), at(2026, 12, 17, 13), false},      // exactly 20 hours
        {at(2026, 12, 17, 13, 0, 1), at(2026, 12, 17, 13), true}, // a second in the future
        {at(2027, 12, 16, 9), at(2026, 12, 17, 13), true},        // a year in the future
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backupDue(c.newest, c.now), c.due) << backup(c.newest) << " at " << backup(c.now);
    }
    // With no backup at all, one is due at once.
    EXPECT_TRUE(backupDue(std::nullopt, at(2026, 12, 17, 13)));
}

TEST(BackupHealth, EachTroubleHasItsLine) {
    const LocalTime now = at(2026, 12, 17, 13);
    const LaunchLayout layout = testLayout();
    struct Case {
        const char* what;
        BackupHealth health;
        std::vector<std::string> warnings;
    };
    // Ages are measured against 2026-12-17 13:00. From 2026-12-14 12:00 that is 73 hours, given as
    // 3 whole days. A first start 25 hours ago with no backup gives a warning, one 4 hours ago
    // does not. The second member of `backups` stays empty, and no case expects the clock's
    // warning.
    const Case cases[] = {
        {"all is well", BackupHealth{.backups = {at(2026, 12, 17, 9), std::nullopt}, .firstStart = at(2026, 1, 1)}, {}},
        {"three days and an hour",
         BackupHealth{.backups = {at(2026, 12, 14, 12), std::nullopt}},
         {"Warning: the newest backup of the school's data is 3 days old (see launcher.log for why). Backups are in "
          "/data/backups"}},
        {"none after the first day",
         BackupHealth{.firstStart = at(2026, 12, 16, 12)},
         {"Warning: there is no backup of the school's data yet (see launcher.log for why). Backups are kept in "
          "/data/backups"}},
        {"none on the first day", BackupHealth{.firstStart = at(2026, 12, 17, 9)}, {}},
        {"copies failing, and a failed test restore",
         BackupHealth{.backups = {at(2026, 12, 17, 9), std::nullopt},
                      .copyFailure = "open /mnt/nas: the folder does not exist; no copy was made",
                      .failedVerification = "pelluvia-2026-12-17_090000.sql.gz: ERROR 1064 (42000) at line 41816"},
         {"Warning: the latest backup could not be copied to the folder named in /data/backup-folder.txt: open "
          "/mnt/nas: the folder does not exist; no copy was made",
          "Warning: the test restore of a backup failed: pelluvia-2026-12-17_090000.sql.gz: ERROR 1064 (42000) at line "
          "41816"}},
    };
    for (const Case& c : cases) {
        // The lists are compared in order: the failed copy comes before the failed test restore.
        EXPECT_EQ(backupHealthWarnings(c.health, now, layout), c.warnings) << c.what;
    }
}

TEST(CopyFolder, OnlyAFullPathOfAFolderCounts) {
    test::TempDir temp;
    test::writeFile(temp / "a file", "x");
    // The check looks at the disk, so a real file and a real folder are made first; "no such
    // folder" is left out on purpose to be missing.
    ASSERT_EQ(createDirectories(temp / "copies"), std::nullopt);
    struct Case {
        std::string named;
        std::string inError;  // "" for a folder that counts
    };
    const Case cases[] = {
        {"copies", "\"copies\" is a relative path; only a full path counts"},
        {joinPath({".", "copies"}), "is a relative path; only a full path counts"},
        {temp / "a file", "is a file, not a folder: no copy was made"},
        {temp / "no such folder", "the folder does not exist; no copy was made"},
        {temp / "copies", ""},
    };
    // The computer's name becomes a subfolder of the named folder: `top` is the folder as given,
    // `own` the place inside it for this computer.
    for (const Case& c : cases) {
        const Result<CopyFolder> checked = checkCopyFolder(c.named, "SCHOOL-SRV");
        if (c.inError.empty()) {
            ASSERT_TRUE(checked) << c.named << ": " << checked.error().text;
            EXPECT_EQ(checked->top, c.named);
            EXPECT_EQ(checked->own, joinPath({c.named, "SCHOOL-SRV"}));
        } else {
            ASSERT_FALSE(checked) << c.named;
            EXPECT_NE(checked.error().text.find(c.inError), std::string::npos) << checked.error().text;
        }
    }
}

TEST(CopyFolder, SubfolderNames) {
    // A slash, a backslash and a colon each become an underscore, and so does each byte outside
    // ASCII: the two UTF-8 bytes of the accented letter give "__cole". Dots inside a name stay. An
    // empty name, "." and ".." get a fixed name, since joined to the copy folder they would mean
    // that folder itself or its parent.
    const std::pair<std::string, std::string> cases[] = {
        {"SCHOOL-SRV", "SCHOOL-SRV"},       {"srv.school.local", "srv.school.local"},
        {"a/b\\c:d", "a_b_c_d"},            {"\xC3\xA9" "cole", "__cole"},
        {"", "this-computer"},              {".", "this-computer"},
        {"..", "this-computer"},
    };
    for (const auto& [computer, subfolder] : cases) EXPECT_EQ(copySubfolderName(computer), subfolder) << computer;
}

}  // namespace
}  // namespace pelluvia

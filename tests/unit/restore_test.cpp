/*
 * Checks the restore of a backup around the actual load: cleaning up after an interrupted run, the
 * advice shown to the user, finding tables in a dump, and the record and schedule of test
 * restores. The interruption test builds each state on disk by hand in a temporary folder and
 * calls putBackAfterUnfinishedRestore twice, as two starts in a row would. The other tests work on
 * texts and times alone and touch no files.
 */
#include <gtest/gtest.h>

#include <optional>

#include "backup/restore.h"
#include "backup/verify.h"
#include "common/files.h"
#include "common/paths.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

// A data folder whose database folder is told apart by the text of one file in it.
struct RestoreFolders {
    test::TempDir temp;
    // Built from temp.path(), so temp has to stay declared above it: members are initialised in
    // the order of their declaration.
    LaunchLayout layout = deriveLayout(joinPath({temp.path(), "install", "pelluvia-launcher"}), temp.path());

    void folderHolding(const std::string& folder, const std::string& text) const {
        // These calls return an optional error, so false means success.
        ASSERT_FALSE(createDirectories(folder));
        ASSERT_FALSE(writeWholeFile(joinPath({folder, "which.txt"}), text));
    }
    // Gives nothing when the marker file cannot be read, so a missing data folder fails the
    // comparison with the expected text and does not stop the test.
    std::optional<std::string> dataHolds() const {
        const Result<std::string> text = readWholeFile(joinPath({layout.dbDataDir, "which.txt"}));
        if (!text) return std::nullopt;
        return *text;
    }
};

// A restore cut off at each of its steps, and a put-back cut off at each of its own: the next
// start finds the data as before, or as restored, never a mix, and nothing of the restore left.
TEST(RestorePutBack, EveryCutOffPointEndsWithWholeData) {
    struct Case {
        const char* when;
        const char* data;       // what the data folder holds; nullptr: it is not there
        const char* copy;       // the copy
        const char* discarded;  // the data folder set aside
        bool note;
        const char* expected;
        bool putBack;
    };
    // The note decides. Without it the data folder stays as it is, whether the load never began or
    // was completed. With it the copy replaces the data, and the half-loaded folder goes. In the
    // fourth case the copy has already moved in, so only the set-aside folder and the note are
    // left to clear, yet this still counts as a put-back.
    const Case cases[] = {
        {"copy made, note not yet written", "before", "before", nullptr, false, "before", false},
        {"in the middle of the load", "half-loaded", "before", nullptr, true, "before", true},
        {"put-back cut off after setting the data aside", nullptr, "before", "half-loaded", true, "before", true},
        {"put-back cut off after moving the copy in", "before", nullptr, "half-loaded", true, "before", true},
        {"restored, the copy not yet removed", "restored", "before", nullptr, false, "restored", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        // New folders for every case, so nothing left by one state can influence the next.
        RestoreFolders f;
        if (c.data) f.folderHolding(f.layout.dbDataDir, c.data);
        if (c.copy) f.folderHolding(restoreCopyDir(f.layout), c.copy);
        if (c.discarded) f.folderHolding(f.layout.dbDataDir + "-discarded-by-restore", c.discarded);
        if (c.note) {
            ASSERT_FALSE(writeWholeFile(unfinishedRestoreNote(f.layout), "under way\n"));
        }

        const Result<bool> putBack = putBackAfterUnfinishedRestore(f.layout);
        ASSERT_TRUE(putBack) << putBack.error().text;
        EXPECT_EQ(*putBack, c.putBack);
        EXPECT_EQ(f.dataHolds(), std::optional<std::string>(c.expected));
        // Leftovers are checked only after a put-back; in the two cases without a note the copy
        // may still be there.
        if (c.putBack) {
            EXPECT_FALSE(openForReading(unfinishedRestoreNote(f.layout)));
            EXPECT_FALSE(dirExists(restoreCopyDir(f.layout)));
            EXPECT_FALSE(dirExists(f.layout.dbDataDir + "-discarded-by-restore"));
        }
        // A second start finds nothing more to do.
        const Result<bool> again = putBackAfterUnfinishedRestore(f.layout);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
        EXPECT_EQ(f.dataHolds(), std::optional<std::string>(c.expected));
    }
}

TEST(RestoreTexts, SayHowToStopTheServerOnEachSystem) {
    const std::string posix = stopServerFirstText(PathStyle::posix);
    EXPECT_NE(posix.find("sudo systemctl stop pelluvia-server"), std::string::npos);
    EXPECT_NE(posix.find("nothing was changed"), std::string::npos);
    const std::string windows = stopServerFirstText(PathStyle::windows);
    EXPECT_NE(windows.find("close its window"), std::string::npos);
    EXPECT_NE(windows.find("Services"), std::string::npos);
    // The Windows text must not send its reader to a command that exists only on Linux.
    EXPECT_EQ(windows.find("systemctl"), std::string::npos);

    EXPECT_NE(unreadableBackupText("/home/head/b.sql.gz", "/var/lib/PelluviaERP/backups", PathStyle::posix)
                  .find("/var/lib/PelluviaERP/backups/"),
              std::string::npos);
}

TEST(DumpTables, FollowsUseAndCreateTableLines) {
    DumpTables tables;
    // Only a line that begins with CREATE TABLE counts, so neither the statement inside a comment
    // nor the one inside the inserted text adds a table. A doubled backquote stands for one within
    // the name, and the carriage return at the end of that line must not get in the way.
    const char* dump[] = {
        "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `quorlane_erp` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;",
        "USE `quorlane_erp`;",
        "DROP TABLE IF EXISTS `notices`;",
        "CREATE TABLE `notices` (",
        "  `id` int(11) NOT NULL AUTO_INCREMENT,",
        "/*!50001 CREATE TABLE `a_view` (",  // a view's stand-in is not a table
        "CREATE TABLE `odd``name` (\r",
        "INSERT INTO `notices` VALUES (1,'CREATE TABLE `x` (');",
        "USE `second`;",
        "CREATE TABLE `t` (",
    };
    // The order of the lines matters: a USE line sets the database for the tables after it, so "t"
    // belongs to "second".
    for (const char* line : dump) tables.addLine(line);
    const std::map<std::string, std::set<std::string>> expected = {
        {"quorlane_erp", {"notices", "odd`name"}},
        {"second", {"t"}},
    };
    EXPECT_EQ(tables.tables(), expected);
}

TEST(TestRestoreRecord, WrittenAndReadBack) {
    TestRestore passed;
    passed.verdict = TestRestore::Verdict::passed;
    passed.when = LocalTime{2026, 12, 17, 3, 4, 5};
    passed.lines = {"quorlane_erp: 3 tables checked, 42 rows"};
    // No verdict is set here, and the note expected below reads FAILED, so a result that was never
    // marked as passed counts as failed.
    TestRestore failed;
    failed.when = LocalTime{2026, 1, 2, 23, 59, 0};
    failed.error = "ERROR 1064 (42000) at line 41816: You have an error in your SQL syntax";
    for (const TestRestore& result : {passed, failed}) {
        const std::optional<TestRestore> back = parseTestRestoreRecord(testRestoreRecordText(result));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->verdict, result.verdict);
        EXPECT_EQ(back->when, result.when);
        EXPECT_EQ(back->error, result.error);
        EXPECT_EQ(back->lines, result.lines);
    }
    // The note leaves out the seconds: 03:04:05 is shown as 03:04.
    EXPECT_EQ(testRestoreNote(parseTestRestoreRecord(testRestoreRecordText(passed))), "  verified 2026-12-17 03:04");
    EXPECT_EQ(testRestoreNote(parseTestRestoreRecord(testRestoreRecordText(failed))),
              "  TEST RESTORE FAILED 2026-01-02 23:59: " + failed.error);
    // Refused are an empty record, a time that is no date, an unknown first word, and 30 February,
    // which has the right form but does not exist.
    for (const char* text : {"", "passed yesterday\n", "ok 2026-12-17 03:04:05\n", "passed 2026-02-30 03:04:05\n"}) {
        EXPECT_FALSE(parseTestRestoreRecord(text)) << text;
    }
}

TEST(TestRestoreDue, OncePerWeekAndWhenTheClockWasAhead) {
    const LocalTime now{2026, 12, 17, 12, 0, 0};
    struct Case {
        const char* what;
        std::optional<LocalTime> last;
        bool due;
    };
    // The limit is more than seven days: from 17 December at noon, 10 December at noon is exactly
    // seven and not yet due, while 9 December is. A last run in the future is due at once, or a
    // clock that was once a year ahead would put off the tests for that year.
    const Case cases[] = {
        {"never", std::nullopt, true},
        {"yesterday", LocalTime{2026, 12, 16, 12, 0, 0}, false},
        {"exactly a week ago", LocalTime{2026, 12, 10, 12, 0, 0}, false},
        {"eight days ago", LocalTime{2026, 12, 9, 12, 0, 0}, true},
        {"named a year ahead", LocalTime{2027, 12, 17, 12, 0, 0}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(testRestoreDue(c.last, now), c.due) << c.what;
}

}  // namespace
}  // namespace pelluvia

// Test restores: a backup loaded into a throwaway database server (a temporary data folder of
// its own, a loopback port of its own, never the school's folder or server), every table checked
// and counted, the result recorded beside the backup. pelluvia-backup verify runs one; the
// launcher runs one a week on its backup thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "backup/rotation.h"
#include "common/error.h"
#include "server/layout.h"

namespace pelluvia {

// The tables a dump creates, per database, as it passes by line by line ("USE `db`;" then
// "CREATE TABLE `name` (" lines, as the dump tool writes them; a doubled backtick is one).
class DumpTables {
public:
    void addLine(std::string_view line);
    const std::map<std::string, std::set<std::string>>& tables() const { return tables_; }

private:
    std::string database_;
    std::map<std::string, std::set<std::string>> tables_;
};

// What one test restore found.
struct TestRestore {
    enum class Verdict { passed, failed, skipped };
    Verdict verdict = Verdict::failed;
    std::string file;                 // the backup's full path
    LocalTime when;                   // when it ran
    std::vector<std::string> lines;   // one per database: "quorlane_erp: 12 tables checked, 3456 rows"
    std::string error;                // failed or skipped: the one line that says why
};

// The test restore of the backup `path`. Skipped, with a warning in `error`, when the disk of
// the data folder has less than twice the dump's size free. `stop` (the launcher's stop) ends
// it by killing its database server; it is then skipped, with the error "stopped".
TestRestore testRestore(const LaunchLayout& layout, const std::string& path, BackupStop* stop = nullptr);

// The record beside a backup, its text, and the text read back (nothing for anything else).
std::string testRestoreRecordPath(const std::string& backupPath);
std::string testRestoreRecordText(const TestRestore& result);
std::optional<TestRestore> parseTestRestoreRecord(std::string_view text);

// Writes the record beside the backup (a skipped test restore has none), and removes the
// records in that folder whose backup has gone.
MaybeError recordTestRestore(const TestRestore& result);

// The record of the backup at `backupPath`, when there is one.
std::optional<TestRestore> testRestoreRecordOf(const std::string& backupPath);

// What `list` shows after a backup: "  verified 2026-12-17 03:00", "  TEST RESTORE FAILED
// 2026-12-17 03:00: ...", or "" without a record.
std::string testRestoreNote(const std::optional<TestRestore>& record);

// The launcher's weekly rule: a test restore is due when none of the backups in the folder has a
// record from the past 7 days (`lastRun`: the newest record's time, none without one). A record
// dated later than now (a clock that was ahead) does not count.
inline constexpr int64_t testRestoreEverySeconds = 7 * 86400;
bool testRestoreDue(const std::optional<LocalTime>& lastRun, const LocalTime& now);

// The time of the newest record among the backups of `folder`.
std::optional<LocalTime> newestTestRestore(const std::string& folder);

// When the newest test restore recorded among the backups of `folder` failed: its file and error
// line, as the health warning names them.
std::optional<std::string> lastTestRestoreFailure(const std::string& folder);

// The health warning of a failed test restore: it names the file and the error line.
std::string testRestoreFailedWarning(const TestRestore& result);

// pelluvia-backup verify [FILE] (default: the newest backup in the backups folder): runs the
// test restore, prints a line per database and the verdict, records it. Gives the exit status.
int verifyCommand(const LaunchLayout& layout, const std::string& file);

}  // namespace pelluvia

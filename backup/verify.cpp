/*
 * Proves that a backup can be restored by loading it into a throwaway database server, checking
 * its tables and counting their rows. verifyCommand chooses the file, takes the backup lock, runs
 * testRestore and stores the verdict in a small text file beside the backup. testRestore checks
 * the file and the disk space, lets loadAndCheck work in a temporary folder, and removes that
 * folder whatever the outcome. The other functions read the records back for the backup list, for
 * the schedule and for warnings, so the writer and the parser of a record must keep the same
 * format. A skipped run leaves no record.
 */
#include "backup/verify.h"

#include <random>

#include "backup/backup.h"
#include "backup/restore.h"
#include "backup/tool.h"
#include "common/disk_space.h"
#include "common/files.h"
#include "common/folders.h"
#include "common/text.h"
#include "server/console.h"
#include "server/database.h"
#include "server/db_client.h"
#include "server/private_database.h"

namespace pelluvia {

namespace {

// Appended to the whole backup name, as in "x.sql.gz.verified.txt"; recordTestRestore cuts it off
// again to find the backup a record belongs to.
constexpr std::string_view recordSuffix = ".verified.txt";
// Every folder in the data folder whose name starts like this is deleted before a test restore, so
// nothing else there may use the prefix.
constexpr std::string_view testFolderPrefix = "test-restore-";

// A name between backticks at the start of `text`, its doubled backticks undone; nothing when
// `text` does not start with one.
std::optional<std::string> quotedName(std::string_view text) {
    if (!text.starts_with('`')) return std::nullopt;
    std::string name;
    // Starts after the opening backtick and ends at the first single one: "`a``b` (" gives "a`b",
    // and the text after the closing backtick is ignored.
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] != '`') {
            name += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '`') {
            name += '`';
            ++i;
            continue;
        }
        return name;
    }
    // The text ended before a closing backtick, so the name may be cut short and is not used.
    return std::nullopt;
}

// The reverse of quotedName: a backtick inside the name is doubled, so it cannot end the
// identifier early.
std::string quoted(std::string_view name) {
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
}

// Escapes with backslashes, which relies on the server's SQL mode treating a backslash as an
// escape character, as MySQL does by default.
std::string sqlString(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string twoDigits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

std::string timeText(const LocalTime& time) {
    return std::to_string(time.year) + "-" + twoDigits(time.month) + "-" + twoDigits(time.day) + " " +
           twoDigits(time.hour) + ":" + twoDigits(time.minute) + ":" + twoDigits(time.second);
}

std::optional<LocalTime> parseTimeText(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS" has the layout of a backup's time with other separators.
    if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    // "2024-03-05 14:07:09" becomes "pelluvia-2024-03-05_140709.sql.gz", so a record's time passes
    // the same calendar checks as a backup's name.
    const std::string name = "pelluvia-" + std::string(text.substr(0, 10)) + "_" + std::string(text.substr(11, 2)) +
                             std::string(text.substr(14, 2)) + std::string(text.substr(17, 2)) + ".sql.gz";
    const std::optional<BackupName> parsed = parseBackupName(name);
    if (!parsed) return std::nullopt;
    return parsed->taken;
}

// The lines are views into `text`, which must outlive them. A newline at the end adds no empty
// line, but empty lines between others are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Without this exit, `end + 1` would wrap round to 0 for a last line without a newline,
        // and the loop would never finish.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The line of a client's output that names the fault: its first "ERROR" line, else its first
// line, else the error itself.
std::string errorLine(const std::string& output, const Error& error) {
    // A full pass for "ERROR" comes first, so that a warning printed earlier does not hide the
    // real fault.
    for (std::string_view line : splitLines(output)) {
        if (line.starts_with("ERROR")) return std::string(line);
    }
    for (std::string_view line : splitLines(output)) {
        if (!trimWhiteSpace(line).empty()) return std::string(line);
    }
    return format("%v", error);
}

// Feeds every line of the file `path` to `onLine`.
MaybeError forEachLine(const std::string& path, const std::function<void(std::string_view)>& onLine) {
    Result<File> file = openForReading(path);
    if (!file) return file.error();
    std::string buffer(1 << 20, '\0');
    // Holds the start of a line that the previous read cut off; it is empty when a read begins on
    // a fresh line.
    std::string pending;
    for (;;) {
        const Result<size_t> got = file->read(buffer.data(), buffer.size());
        if (!got) return got.error();
        if (*got == 0) break;
        std::string_view piece(buffer.data(), *got);
        for (size_t end; (end = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(end + 1)) {
            // A line that lies wholly in the buffer is passed on without a copy. In both branches
            // the view is valid only during the call, so `onLine` must copy what it wants to keep.
            if (pending.empty()) {
                onLine(piece.substr(0, end));
            } else {
                pending.append(piece.substr(0, end));
                onLine(pending);
                pending.clear();
            }
        }
        pending.append(piece);
    }
    // The last line may lack a newline, and would otherwise be lost.
    if (!pending.empty()) onLine(pending);
    return std::nullopt;
}

// Runs the statements `sql` with the client on the test server, through a file in `folder`.
CapturedOutput runStatements(const LaunchLayout& layout, const std::string& port, const std::string& folder,
                             const std::string& sql) {
    // Each call overwrites the same file, so calls for one folder must follow one another.
    const std::string path = joinPath({folder, "statements.sql"});
    if (MaybeError error = writeWholeFile(path, sql)) return CapturedOutput{"", error};
    Result<File> input = openForReading(path);
    if (!input) return CapturedOutput{"", input.error()};
    // The options make the client print bare rows with tabs between the columns and no heading,
    // which is the form the callers split. The empty argument means that no option file is given.
    ProcessSpec spec = databaseClientSpec(layout.mysqlPath, {}, port,
                                          {"--batch", "--skip-column-names", "--default-character-set=utf8mb4"});
    // The spec keeps only a pointer, so `input` has to live until captureProcess returns.
    spec.inputFile = &*input;
    return captureProcess(spec);
}

// Removes the temporary folders of test restores that were cut off.
void removeLeftTestFolders(const std::string& dataRoot) {
    const Result<std::vector<FolderEntry>> entries = listFolder(dataRoot);
    // Clearing up is a best effort: neither a failed listing nor a failed removal stops the new
    // test restore.
    if (!entries) return;
    for (const FolderEntry& entry : *entries) {
        if (entry.isFolder && entry.name.starts_with(testFolderPrefix)) (void)removeFolder(joinPath({dataRoot, entry.name}));
    }
}

// The work of a test restore in `folder`; gives the lines per database, or the error line.
Result<std::vector<std::string>> loadAndCheck(const LaunchLayout& layout, const std::string& path,
                                              const std::string& folder, BackupStop* stop) {
    const std::string dataDir = joinPath({folder, "data"});
    std::string output;
    if (MaybeError error = createDatabaseFolder(layout, dataDir, output)) {
        return std::unexpected(plainError(format("could not set up the test database folder: %s", errorLine(output, *error))));
    }
    // The dump's text, and the tables it creates.
    const std::string plainPath = joinPath({folder, "dump.sql"});
    std::vector<std::string> databases;
    {
        // The block ends the life of `plain` before the same file is opened for reading below.
        Result<File> plain = createForWriting(plainPath);
        if (!plain) return std::unexpected(plain.error());
        const Result<DumpSummary> read = readCompressedDump(path, &*plain);
        if (!read) return std::unexpected(read.error());
        databases = read->databases;
    }
    // The expected tables come from the dump's own text, so the check after the load does not
    // depend on what the server reports about itself.
    DumpTables expected;
    if (MaybeError error = forEachLine(plainPath, [&expected](std::string_view line) { expected.addLine(line); })) {
        return std::unexpected(*error);
    }

    // A fresh server: its administrator has no password, so the folder's option file is not given.
    Result<PrivateDatabase> server =
        PrivateDatabase::start(layout, dataDir, joinPath({folder, "files"}), joinPath({folder, "my.ini"}),
                               joinPath({layout.logsDir, "mysqld-test-restore.log"}), {});
    if (!server) return std::unexpected(server.error());
    const std::string& port = server->port();
    // A stop kills the server: every step after it then fails at once.
    struct Attached {
        // Null when there is nothing to detach, either because no stop was given or because the
        // end of the work has already detached it.
        BackupStop* stop;
        ~Attached() {
            if (stop) stop->detach();
        }
    } attached{stop};
    // From here on every return detaches through `attached`. It is declared after `server` and so
    // destroyed before it, which means the stop never keeps a pointer to a process object that is
    // gone.
    if (stop) stop->attach(&server->process());
    {
        Result<File> input = openForReading(plainPath);
        if (!input) return std::unexpected(input.error());
        // Binary mode keeps the client from changing line ends and from taking text in the data
        // for client commands, so the rows arrive as they were dumped.
        ProcessSpec load =
            databaseClientSpec(layout.mysqlPath, {}, port, {"--binary-mode", "--default-character-set=utf8mb4"});
        load.inputFile = &*input;
        if (const CapturedOutput loaded = captureProcess(load); loaded.error) {
            return std::unexpected(plainError(errorLine(loaded.output, *loaded.error)));
        }
    }
    (void)removeFile(plainPath);

    // The tables there against those the dump creates.
    std::string names;
    for (const auto& [database, tables] : expected.tables()) names += (names.empty() ? "" : ",") + sqlString(database);
    if (names.empty()) {
        // A school whose application has not made its tables yet (a new installation): the backup
        // loaded, and there is nothing more to check.
        std::vector<std::string> lines;
        // The names come from the dump's summary, because `expected` has no entry for a database
        // without tables.
        for (const std::string& database : databases) lines.push_back(format("%s: 0 tables checked, 0 rows", database));
        if (stop) stop->detach();
        attached.stop = nullptr;
        if (MaybeError error = server->stop()) return std::unexpected(*error);
        return lines;
    }
    // Limited to base tables, because `expected` holds only names from CREATE TABLE lines and a
    // view has no place in the comparison.
    const CapturedOutput listed = runStatements(
        layout, port, folder,
        "SELECT table_schema, table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND "
        "table_schema IN (" + names + ") ORDER BY table_schema, table_name;\n");
    if (listed.error) return std::unexpected(plainError(errorLine(listed.output, *listed.error)));
    std::map<std::string, std::set<std::string>> loaded;
    for (std::string_view line : splitLines(listed.output)) {
        const size_t tab = line.find('\t');
        if (tab != std::string_view::npos) loaded[std::string(line.substr(0, tab))].insert(std::string(line.substr(tab + 1)));
    }
    for (const auto& [database, tables] : expected.tables()) {
        for (const std::string& table : tables) {
            // The index operator creates an empty set for a database that did not arrive at all,
            // so its first table is reported as missing. Tables beyond the expected ones are no
            // fault.
            if (!loaded[database].contains(table)) {
                return std::unexpected(plainError(format("the table %s.%s that the backup creates is missing after the load", database, table)));
            }
        }
    }

    // CHECK TABLE on every table, then the rows per table.
    std::string check;
    // Built in the order in which the loop further down walks the tables; this order alone ties a
    // line of the output to its table.
    std::string count;
    for (const auto& [database, tables] : expected.tables()) {
        for (const std::string& table : tables) {
            check += "CHECK TABLE " + quoted(database) + "." + quoted(table) + ";\n";
            count += "SELECT COUNT(*) FROM " + quoted(database) + "." + quoted(table) + ";\n";
        }
    }
    const CapturedOutput checked = runStatements(layout, port, folder, check);
    if (checked.error) return std::unexpected(plainError(errorLine(checked.output, *checked.error)));
    // A damaged table does not make the statement fail. The server reports it in a result row, so
    // the rows must be read even when the client ended well.
    for (std::string_view line : splitLines(checked.output)) {
        // Table, Op, Msg_type, Msg_text.
        const std::vector<std::string_view> fields = [line] {
            std::vector<std::string_view> out;
            std::string_view rest = line;
            for (size_t tab; (tab = rest.find('\t')) != std::string_view::npos; rest.remove_prefix(tab + 1)) {
                out.push_back(rest.substr(0, tab));
            }
            out.push_back(rest);
            return out;
        }();
        // Passes over lines that are not result rows. A row such as "school.pupils", "check",
        // "status", "OK" has exactly four fields.
        if (fields.size() < 4) continue;
        // One table can give several rows. Warnings and notes do not fail the test by themselves;
        // an error row does, and so does a final status other than OK.
        const bool bad = fields[2] == "error" || (fields[2] == "status" && fields[3] != "OK");
        if (bad) return std::unexpected(plainError(format("CHECK TABLE %s: %s", fields[0], fields[3])));
    }
    const CapturedOutput counted = runStatements(layout, port, folder, count);
    if (counted.error) return std::unexpected(plainError(errorLine(counted.output, *counted.error)));
    const std::vector<std::string_view> counts = splitLines(counted.output);
    std::vector<std::string> lines;
    size_t next = 0;
    for (const auto& [database, tables] : expected.tables()) {
        uint64_t rows = 0;
        for (size_t i = 0; i < tables.size(); ++i, ++next) {
            if (next < counts.size()) rows += std::strtoull(std::string(counts[next]).c_str(), nullptr, 10);
        }
        lines.push_back(format("%s: %s tables checked, %s rows", database, std::to_string(tables.size()),
                               std::to_string(rows)));
    }
    // Detached before the orderly shutdown, so that a late stop does not act on a server that is
    // already ending. Clearing the pointer keeps the destructor from detaching twice. A server
    // that cannot be stopped properly fails the test restore.
    if (stop) stop->detach();
    attached.stop = nullptr;
    if (MaybeError error = server->stop()) return std::unexpected(*error);
    return lines;
}

}  // namespace

// Must see the dump's lines in order, since a USE line sets the database to which the CREATE TABLE
// lines after it belong.
void DumpTables::addLine(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The prefix is matched with its backtick but only 4 characters are dropped, so quotedName
    // still finds the opening backtick. The 13 for CREATE TABLE works the same way.
    if (line.starts_with("USE `")) {
        if (std::optional<std::string> name = quotedName(line.substr(4))) database_ = *name;
        return;
    }
    // A table created before any USE line has no known database and is left out.
    if (line.starts_with("CREATE TABLE `") && !database_.empty()) {
        if (std::optional<std::string> name = quotedName(line.substr(13))) tables_[database_].insert(*name);
    }
}

// Takes no lock itself. The caller must hold the backup lock, as verifyCommand does, because the
// leftovers removed below could otherwise belong to a test restore still at work.
TestRestore testRestore(const LaunchLayout& layout, const std::string& path, BackupStop* stop) {
    TestRestore result;
    result.file = path;
    result.when = localTimeNow();
    // A file that fails this check is reported without starting a server. The summary also gives
    // the unpacked size for the disk check.
    const Result<DumpSummary> summary = checkBackupFile(path);
    if (!summary) {
        result.error = format("%v", summary.error());
        return result;
    }
    if (MaybeError error = createDirectories(layout.dataRoot)) {
        result.error = format("%v", *error);
        return result;
    }
    const Result<uint64_t> free = freeDiskSpace(layout.dataRoot);
    // Twice the unpacked size, because the dump's text and the tables loaded from it are on the
    // disk together: a 300 MB dump asks for 600 MB. When the free space cannot be found out, the
    // test goes ahead.
    if (free && *free < 2 * summary->plainSize) {
        result.verdict = TestRestore::Verdict::skipped;
        result.error = format("Warning: the test restore of %s was skipped: it needs %s free on the disk of %s, "
                              "which has %s.",
                              path, readableSize(2 * summary->plainSize), layout.dataRoot, readableSize(*free));
        return result;
    }
    removeLeftTestFolders(layout.dataRoot);
    const std::string folder =
        joinPath({layout.dataRoot, std::string(testFolderPrefix) + hexDigits(std::random_device()(), false)});
    // The private server lives and ends inside this call, so its folder is no longer in use when
    // it is removed.
    const Result<std::vector<std::string>> lines = loadAndCheck(layout, path, folder, stop);
    (void)removeFolder(folder);
    // Asked before the result is looked at: a stop kills the server, and the error that follows
    // says nothing about the backup.
    if (stop && stop->requested()) {
        result.verdict = TestRestore::Verdict::skipped;
        result.error = "stopped";
        result.lines.clear();
        return result;
    }
    if (!lines) {
        result.error = format("%v", lines.error());
        return result;
    }
    result.lines = *lines;
    result.verdict = TestRestore::Verdict::passed;
    return result;
}

std::string testRestoreRecordPath(const std::string& backupPath) {
    return backupPath + std::string(recordSuffix);
}

std::string testRestoreRecordText(const TestRestore& result) {
    // Writes "passed 2024-03-05 14:07:09" and then a line per database, or "failed", the time and
    // an error line. Any verdict but passed is written as failed, so a skipped result must not get
    // this far.
    std::string text = std::string(result.verdict == TestRestore::Verdict::passed ? "passed" : "failed") + " " +
                       timeText(result.when) + "\n";
    if (result.verdict != TestRestore::Verdict::passed) text += "error: " + result.error + "\n";
    for (const std::string& line : result.lines) text += line + "\n";
    return text;
}

// Gives nothing when the first word or the time is not understood. The backup's path is not part
// of the text; testRestoreRecordOf fills it in.
std::optional<TestRestore> parseTestRestoreRecord(std::string_view text) {
    const std::vector<std::string_view> lines = splitLines(text);
    if (lines.empty()) return std::nullopt;
    TestRestore record;
    std::string_view first = lines[0];
    if (first.starts_with("passed ")) {
        record.verdict = TestRestore::Verdict::passed;
        first.remove_prefix(7);
    } else if (first.starts_with("failed ")) {
        // The verdict is not set here and keeps the value a new TestRestore starts with.
        first.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    const std::optional<LocalTime> when = parseTimeText(first);
    if (!when) return std::nullopt;
    record.when = *when;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].starts_with("error: ")) {
            record.error = std::string(lines[i].substr(7));
        } else if (!lines[i].empty()) {
            record.lines.emplace_back(lines[i]);
        }
    }
    return record;
}

MaybeError recordTestRestore(const TestRestore& result) {
    // A skipped run tells nothing about the backup, so an earlier record stays as it is.
    if (result.verdict == TestRestore::Verdict::skipped) return std::nullopt;
    const std::string record = testRestoreRecordPath(result.file);
    // Written under another name and then renamed, so a reader does not meet a half-written
    // record. A leftover ".partial" file does not end in the record suffix and is ignored.
    if (MaybeError error = writeWholeFile(record + ".partial", testRestoreRecordText(result))) return error;
    if (MaybeError error = renameFile(record + ".partial", record)) return error;
    // Records of backups that rotation has deleted since.
    const std::string folder = parentPath(result.file);
    if (const Result<std::vector<FolderEntry>> entries = listFolder(folder)) {
        for (const FolderEntry& entry : *entries) {
            if (entry.isFolder || !entry.name.ends_with(recordSuffix)) continue;
            const std::string backup = entry.name.substr(0, entry.name.size() - recordSuffix.size());
            // A record is removed only when the rest of its name is a backup's and that backup
            // cannot be opened. Other files that happen to have the suffix stay. Failures of this
            // tidying do not change the result.
            if (!parseBackupName(backup) || openForReading(joinPath({folder, backup}))) continue;
            (void)removeFile(joinPath({folder, entry.name}));
        }
    }
    return std::nullopt;
}

std::optional<TestRestore> testRestoreRecordOf(const std::string& backupPath) {
    const Result<std::string> text = readWholeFile(testRestoreRecordPath(backupPath));
    // A missing, unreadable or malformed record all come out as nothing, which the list shows as a
    // backup without a note.
    if (!text) return std::nullopt;
    std::optional<TestRestore> record = parseTestRestoreRecord(*text);
    if (record) record->file = backupPath;
    return record;
}

std::string testRestoreNote(const std::optional<TestRestore>& record) {
    if (!record) return "";
    // Cuts off the seconds: "2024-03-05 14:07:09" becomes "2024-03-05 14:07".
    const std::string when = timeText(record->when).substr(0, 16);
    if (record->verdict == TestRestore::Verdict::passed) return "  verified " + when;
    return "  TEST RESTORE FAILED " + when + ": " + record->error;
}

bool testRestoreDue(const std::optional<LocalTime>& lastRun, const LocalTime& now) {
    if (!lastRun) return true;
    const int64_t age = secondsSinceEpoch(now) - secondsSinceEpoch(*lastRun);
    // A negative age means that the last run lies in the future, as after the clock was set back;
    // waiting for that time to pass could take very long, so a test is due at once. An age of
    // exactly the interval is not due yet.
    return age < 0 || age > testRestoreEverySeconds;
}

std::optional<LocalTime> newestTestRestore(const std::string& folder) {
    std::optional<LocalTime> newest;
    const LocalTime now = localTimeNow();
    for (const FoundBackup& backup : findBackups(folder)) {
        const std::optional<TestRestore> record = testRestoreRecordOf(backup.path);
        // Records from the future are passed over, so that one made under a wrong clock does not
        // hide the real last run. Failed runs count too, since this asks when a test ran and not
        // how it ended.
        if (!record || record->when > now) continue;
        if (!newest || record->when > *newest) newest = record->when;
    }
    return newest;
}

std::optional<std::string> lastTestRestoreFailure(const std::string& folder) {
    std::optional<TestRestore> newest;
    for (const FoundBackup& backup : findBackups(folder)) {
        std::optional<TestRestore> record = testRestoreRecordOf(backup.path);
        // Compares the times of the tests, not of the backups, since an old backup may have been
        // verified last. A later pass of another backup therefore silences an earlier failure.
        if (record && (!newest || record->when > newest->when)) newest = std::move(record);
    }
    if (!newest || newest->verdict == TestRestore::Verdict::passed) return std::nullopt;
    return newest->file + ": " + newest->error;
}

std::string testRestoreFailedWarning(const TestRestore& result) {
    return "Warning: the test restore of the backup " + result.file + " failed, so it would not restore: " +
           result.error;
}

int verifyCommand(const LaunchLayout& layout, const std::string& file) {
    std::string path;
    if (file.empty()) {
        const std::vector<FoundBackup> backups = findBackups(layout.backupsDir);
        if (backups.empty()) {
            printLine("There is no backup in " + layout.backupsDir + " to verify.");
            return 1;
        }
        // findBackups gives the newest first, so the front one is the default.
        path = backups.front().path;
    } else {
        path = backupToRestore(layout, file);
    }
    // Tried before the lock, so a wrong file name is answered at once instead of after a wait, and
    // leaves no failed record.
    if (!openForReading(path)) {
        printLine(unreadableBackupText(path, layout.backupsDir));
        return 1;
    }
    int status = 0;
    // Held until the function returns, so it covers writing the record as well as the test.
    const std::optional<BackupLock> lock = takeBackupLock(layout, backupOperation::testRestore, status);
    if (!lock) return status;
    printLine("Test restore of " + path + " into a database of its own (the school's data is not touched)...");
    // No stop is passed, so a skipped verdict here comes from too little disk space.
    const TestRestore result = testRestore(layout, path);
    for (const std::string& line : result.lines) printLine("  " + line);
    if (result.verdict == TestRestore::Verdict::skipped) {
        printLine(result.error);
        return 1;
    }
    // A record that cannot be written is only a warning; the exit status follows the verdict of
    // the test.
    if (MaybeError error = recordTestRestore(result)) printLine(format("Warning: could not record the result: %v", *error));
    if (result.verdict == TestRestore::Verdict::failed) {
        printLine("The test restore FAILED: " + result.error);
        printLine("This backup would not restore. Take a new one (pelluvia-backup now) and verify it.");
        return 1;
    }
    printLine("The test restore passed: this backup loads completely.");
    return 0;
}

}  // namespace pelluvia

#include "backup/backup.h"

#include <algorithm>
#include <chrono>

#include "backup/dump_file.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/db_password.h"

namespace pelluvia {

namespace {

// The server's own databases, never backed up.
constexpr std::string_view systemDatabases = "'mysql', 'information_schema', 'performance_schema', 'sys'";

// Arguments that every client program of the runtime gets to reach the launcher's server.
std::vector<std::string> serverArguments() {
    return {"-h" + std::string(LaunchLayout::dbHost), "-P" + std::string(LaunchLayout::dbPort),
            "-u" + std::string(LaunchLayout::dbUser)};
}

// A start of one of the runtime's client programs: the option file with the database password
// first (when the folder has one), then the server's arguments, then `arguments`.
ProcessSpec clientSpec(const LaunchLayout& layout, const std::string& program, const std::vector<std::string>& arguments) {
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = clientOptionArguments(layout);
    const std::vector<std::string> server = serverArguments();
    spec.arguments.insert(spec.arguments.end(), server.begin(), server.end());
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    return spec;
}

// A name in batch output with its escapes undone.
std::string unescapeBatchValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next == '0' ? '\0' : next;
    }
    return out;
}

Result<DatabaseList> listDatabases(const LaunchLayout& layout) {
    const CapturedOutput listed =
        captureProcess(clientSpec(layout, layout.mysqlPath, {"--batch", "--skip-column-names", "-e", databaseListQuery()}));
    if (listed.error) {
        return std::unexpected(plainError(format("could not list the databases: %v\n%s", listed.error, listed.output)));
    }
    DatabaseList databases = parseDatabaseList(listed.output);
    if (databases.names.empty()) return std::unexpected(plainError("there is no database to back up"));
    return databases;
}

// The hidden name a restore writes the backup's plain text to.
constexpr std::string_view restoreWorkName = ".restore.sql.partial";

// How the hidden work names of a backup end, after "." and the backup's own name.
constexpr std::string_view workSuffixes[] = {".dump.partial", ".partial", ".dump.log"};

// The hidden names a backup under way uses beside `finalPath`; none of them matches a backup's
// name, so nothing ever takes them for one.
struct WorkFiles {
    std::string dump;        // the dump tool's result
    std::string compressed;  // the gzip file until it is renamed into place
    std::string toolOutput;  // what the dump tool said
    void remove() const {
        removeFile(dump);
        removeFile(compressed);
        removeFile(toolOutput);
    }
};

WorkFiles workFilesFor(const std::string& folder, const std::string& name) {
    const std::string hidden = joinPath({folder, "." + name});
    return WorkFiles{hidden + std::string(workSuffixes[0]), hidden + std::string(workSuffixes[1]),
                     hidden + std::string(workSuffixes[2])};
}

// A backup name for now that no file in the folder has yet.
std::string freshBackupPath(const std::string& folder, std::string_view label) {
    int64_t seconds = secondsSinceEpoch(localTimeNow());
    for (;;) {
        const std::string path = joinPath({folder, backupFileName(localTimeFromSeconds(seconds), label)});
        if (!openForReading(path)) return path;
        ++seconds;
    }
}

// Runs the dump tool to its end; `stop` can kill it meanwhile.
MaybeError runDump(const LaunchLayout& layout, const DatabaseList& databases, const WorkFiles& work, BackupStop* stop) {
    Result<File> toolOutput = createForWriting(work.toolOutput);
    if (!toolOutput) return toolOutput.error();
    ProcessSpec spec;
    spec.program = layout.mysqldumpPath;
    spec.arguments = clientOptionArguments(layout);
    const std::vector<std::string> dumpOptions = dumpArguments(databases, work.dump);
    spec.arguments.insert(spec.arguments.end(), dumpOptions.begin(), dumpOptions.end());
    spec.outputFile = &*toolOutput;
    Result<ChildProcess> dump = startProcess(spec);
    if (!dump) return dump.error();
    if (stop) stop->attach(&*dump);
    const std::optional<uint32_t> exitCode = waitForExit(*dump);
    if (stop) stop->detach();
    if (stop && stop->requested()) return plainError("stopped");
    if (exitCode == 0u) return std::nullopt;
    const Result<std::string> said = readWholeFile(work.toolOutput);
    const Error failure = exitCode ? exitStatusError(*exitCode) : plainError("the dump tool could not be waited for");
    return plainError(format("the dump tool failed: %v\n%s", failure, said ? *said : std::string()));
}

// Takes the backup into `finalPath` through the work files.
Result<uint64_t> writeBackup(const LaunchLayout& layout, const std::string& finalPath, const WorkFiles& work,
                             BackupStop* stop) {
    Result<DatabaseList> databases = listDatabases(layout);
    if (!databases) return std::unexpected(databases.error());
    if (MaybeError error = runDump(layout, *databases, work, stop)) return std::unexpected(*error);
    const Result<DumpSummary> compressed =
        compressDump(work.dump, work.compressed, [stop] { return stop != nullptr && stop->requested(); });
    if (!compressed) return std::unexpected(compressed.error());
    if (!isCompletedDumpLine(compressed->lastLine)) {
        const Result<std::string> said = readWholeFile(work.toolOutput);
        return std::unexpected(plainError(format("the dump is incomplete: its last line is %q\n%s", compressed->lastLine,
                                                 said ? *said : std::string())));
    }
    if (MaybeError error = renameFile(work.compressed, finalPath)) return std::unexpected(*error);
    if (MaybeError error = syncFolder(parentPath(finalPath))) return std::unexpected(*error);
    return compressed->compressedSize;
}

// Copies the backup into `folder` through a hidden name; gives the copy's path.
Result<std::string> copyBackup(const std::string& backup, const std::string& folder) {
    if (!dirExists(folder)) return std::unexpected(pathError("open", folder, plainError("the folder does not exist")));
    const std::string name = backup.substr(parentPath(backup).size() + 1);
    const std::string copy = joinPath({folder, name});
    const std::string partial = joinPath({folder, "." + name + std::string(workSuffixes[1])});
    MaybeError error = copyFile(backup, partial);
    if (!error) error = renameFile(partial, copy);
    if (!error) error = syncFolder(folder);
    if (error) {
        removeFile(partial);
        return std::unexpected(*error);
    }
    return copy;
}

}  // namespace

std::string databaseListQuery() {
    return "SELECT s.schema_name, (SELECT COUNT(*) FROM information_schema.tables t"
           " WHERE t.table_schema = s.schema_name AND t.table_type = 'BASE TABLE'"
           " AND (t.engine IS NULL OR t.engine <> 'InnoDB'))"
           " FROM information_schema.schemata s WHERE s.schema_name NOT IN (" +
           std::string(systemDatabases) + ") ORDER BY s.schema_name;";
}

DatabaseList parseDatabaseList(std::string_view output) {
    DatabaseList list;
    while (!output.empty()) {
        const size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const size_t tab = line.rfind('\t');
        if (tab == std::string_view::npos) continue;
        list.names.push_back(unescapeBatchValue(line.substr(0, tab)));
        if (line.substr(tab + 1) != "0") list.allInnoDB = false;
    }
    return list;
}

std::vector<std::string> dumpArguments(const DatabaseList& databases, const std::string& resultFile) {
    std::vector<std::string> arguments = serverArguments();
    arguments.push_back(databases.allInnoDB ? "--single-transaction" : "--lock-all-tables");
    for (const char* option : {"--routines", "--events", "--triggers", "--hex-blob", "--default-character-set=utf8mb4"}) {
        arguments.emplace_back(option);
    }
    // The tool writes the file itself: its redirected output would get CR LF on Windows.
    arguments.push_back("--result-file=" + resultFile);
    arguments.push_back("--databases");
    arguments.insert(arguments.end(), databases.names.begin(), databases.names.end());
    return arguments;
}

void BackupStop::request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (dump_) killProcess(dump_);
}

bool BackupStop::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

void BackupStop::attach(const ChildProcess* dump) {
    std::lock_guard lock(mutex_);
    dump_ = dump;
    if (requested_) killProcess(dump_);
}

void BackupStop::detach() {
    std::lock_guard lock(mutex_);
    dump_ = nullptr;
}

std::optional<std::string> backupCopyFolder(const LaunchLayout& layout) {
    const Result<std::string> content = readWholeFile(layout.backupFolderFile);
    if (!content) return std::nullopt;
    std::string_view text = *content;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark from an editor
    text = trimWhiteSpace(text);
    text = trimWhiteSpace(text.substr(0, text.find_first_of("\r\n")));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::vector<FoundBackup> findBackups(const std::string& folder) {
    std::vector<FoundBackup> found;
    const Result<std::vector<FolderEntry>> entries = listFolder(folder);
    if (!entries) return found;
    for (const FolderEntry& entry : *entries) {
        if (entry.isFolder) continue;
        if (const std::optional<BackupName> parsed = parseBackupName(entry.name)) {
            found.push_back(FoundBackup{joinPath({folder, entry.name}), entry.name, *parsed, entry.size});
        }
    }
    std::sort(found.begin(), found.end(), [](const FoundBackup& a, const FoundBackup& b) {
        return a.parsed.taken != b.parsed.taken ? a.parsed.taken > b.parsed.taken : a.name < b.name;
    });
    return found;
}

bool isAbandonedWorkFile(const FolderEntry& entry, int64_t nowSeconds) {
    constexpr int64_t day = 86400;
    if (entry.isFolder || nowSeconds - entry.modified <= day) return false;
    if (entry.name == restoreWorkName) return true;
    if (!entry.name.starts_with('.')) return false;
    for (const std::string_view suffix : workSuffixes) {
        if (entry.name.size() > 1 + suffix.size() && entry.name.ends_with(suffix) &&
            parseBackupName(entry.name.substr(1, entry.name.size() - 1 - suffix.size()))) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> removeAbandonedWorkFiles(const std::string& folder, int64_t nowSeconds) {
    std::vector<std::string> removed;
    const Result<std::vector<FolderEntry>> entries = listFolder(folder);
    if (!entries) return removed;
    for (const FolderEntry& entry : *entries) {
        const std::string path = joinPath({folder, entry.name});
        if (isAbandonedWorkFile(entry, nowSeconds) && !removeFile(path)) removed.push_back(path);
    }
    return removed;
}

std::vector<std::string> rotateBackups(const std::string& folder, const LocalTime& now, MaybeError& warning) {
    std::vector<std::string> names;
    for (const FoundBackup& backup : findBackups(folder)) names.push_back(backup.name);
    std::vector<std::string> removed;
    for (const std::string& name : backupsToDelete(names, now)) {
        const std::string path = joinPath({folder, name});
        if (MaybeError error = removeFile(path)) {
            if (!warning) warning = error;
            continue;
        }
        removed.push_back(path);
    }
    return removed;
}

Result<DumpSummary> checkBackupFile(const std::string& path) {
    Result<DumpSummary> summary = readCompressedDump(path);
    if (!summary) return summary;
    if (!isCompletedDumpLine(summary->lastLine)) {
        return std::unexpected(plainError(path + " is incomplete: the dump in it did not run to its end"));
    }
    if (summary->databases.empty()) return std::unexpected(plainError(path + " holds no database"));
    return summary;
}

std::string dropDatabasesStatement(const std::vector<std::string>& databases) {
    std::string statement;
    for (const std::string& name : databases) {
        std::string quoted;
        for (char c : name) quoted += c == '`' ? std::string("``") : std::string(1, c);
        statement += "DROP DATABASE IF EXISTS `" + quoted + "`;";
    }
    return statement;
}

MaybeError loadBackup(const LaunchLayout& layout, const std::string& path, const std::vector<std::string>& databases) {
    if (MaybeError error = createDirectories(layout.backupsDir)) return error;
    const std::string plainPath = joinPath({layout.backupsDir, std::string(restoreWorkName)});
    struct Remove {
        const std::string& path;
        ~Remove() { removeFile(path); }
    } remove{plainPath};
    {
        Result<File> plain = createForWriting(plainPath);
        if (!plain) return plain.error();
        if (const Result<DumpSummary> read = readCompressedDump(path, &*plain); !read) return read.error();
    }
    const CapturedOutput dropped = captureProcess(clientSpec(layout, layout.mysqlPath, {"-e", dropDatabasesStatement(databases)}));
    if (dropped.error) {
        return plainError(format("could not remove the databases before loading the backup: %v\n%s", dropped.error,
                                 dropped.output));
    }
    Result<File> input = openForReading(plainPath);
    if (!input) return input.error();
    ProcessSpec load = clientSpec(layout, layout.mysqlPath, {"--binary-mode", "--default-character-set=utf8mb4"});
    load.inputFile = &*input;
    if (const CapturedOutput loaded = captureProcess(load); loaded.error) {
        return plainError(format("loading the backup failed: %v\n%s", loaded.error, loaded.output));
    }
    return std::nullopt;
}

Result<BackupOutcome> makeBackup(const LaunchLayout& layout, std::string_view label, BackupStop* stop) {
    if (!label.empty() && !isValidLabel(label)) {
        return std::unexpected(plainError(format("%q is not a label a backup can have: use only letters, digits, - and _", label)));
    }
    if (MaybeError error = createDirectories(layout.backupsDir)) return std::unexpected(*error);
    BackupOutcome outcome;
    const int64_t nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    outcome.abandoned = removeAbandonedWorkFiles(layout.backupsDir, nowSeconds);
    outcome.file = freshBackupPath(layout.backupsDir, label);
    const WorkFiles work = workFilesFor(layout.backupsDir, outcome.file.substr(layout.backupsDir.size() + 1));
    const Result<uint64_t> size = writeBackup(layout, outcome.file, work, stop);
    work.remove();
    if (!size) return std::unexpected(size.error());
    outcome.size = *size;

    const LocalTime now = localTimeNow();
    if (const std::optional<std::string> copyFolder = backupCopyFolder(layout)) {
        const std::vector<std::string> abandoned = removeAbandonedWorkFiles(*copyFolder, nowSeconds);
        outcome.abandoned.insert(outcome.abandoned.end(), abandoned.begin(), abandoned.end());
        const Result<std::string> copy = copyBackup(outcome.file, *copyFolder);
        if (copy) {
            outcome.copy = *copy;
            const std::vector<std::string> removed = rotateBackups(*copyFolder, now, outcome.rotationWarning);
            outcome.removed.insert(outcome.removed.end(), removed.begin(), removed.end());
        } else {
            outcome.copyWarning = copy.error();
        }
    }
    const std::vector<std::string> removed = rotateBackups(layout.backupsDir, now, outcome.rotationWarning);
    outcome.removed.insert(outcome.removed.end(), removed.begin(), removed.end());
    return outcome;
}

}  // namespace pelluvia

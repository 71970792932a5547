#include "backup/backup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <random>
#include <thread>

#include "backup/dump_file.h"
#include "common/environment.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/db_client.h"
#include "server/db_password.h"

namespace pelluvia {

namespace {

// The server's own databases, never backed up.
constexpr std::string_view systemDatabases = "'mysql', 'information_schema', 'performance_schema', 'sys'";

// A start of one of the runtime's client programs, reaching the server the layout's client
// programs use (the option file with the database password first, when the folder has one),
// with `arguments` after those that reach it.
ProcessSpec clientSpec(const LaunchLayout& layout, const std::string& program, const std::vector<std::string>& arguments) {
    return databaseClientSpec(program, clientOptionArguments(layout), layout.clientPort, arguments);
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

// Hidden work files start with this, then the process id and a random number, so that no two
// processes ever share one and nobody can tell the next one's name in advance.
constexpr std::string_view workPrefix = ".pelluvia-work-";

// How the hidden work names end. Earlier versions named them "." + the backup's name + one of
// these; those are still recognised when they were left behind.
constexpr std::string_view workSuffixes[] = {".dump.partial", ".partial", ".dump.log"};

// "<folder>/.pelluvia-work-<pid>-<random>" for a new set of work files.
std::string uniqueWorkStem(const std::string& folder) {
    static std::mutex mutex;
    static std::mt19937_64 numbers{std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32)};
    std::lock_guard lock(mutex);
    return joinPath({folder, std::string(workPrefix) + currentProcessId() + "-" + hexDigits(numbers(), false)});
}

// The hidden files a backup under way uses in the backups folder, each created new by this
// process (never one already there, never through a link). None of them matches a backup's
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

WorkFiles newWorkFiles(const std::string& folder) {
    const std::string stem = uniqueWorkStem(folder);
    return WorkFiles{stem + std::string(workSuffixes[0]), stem + std::string(workSuffixes[1]),
                     stem + std::string(workSuffixes[2])};
}

// Gives the finished file `work` its backup name in `folder`: the name for `takenSeconds`, or,
// when a file of that name is there already, the next second's. Never replaces a file.
Result<std::string> moveIntoPlace(const std::string& work, const std::string& folder, int64_t takenSeconds,
                                  std::string_view label) {
    for (int64_t later = 0;; ++later) {
        const std::string path = joinPath({folder, backupFileName(localTimeFromSeconds(takenSeconds + later), label)});
        MaybeError error = renameWithoutReplacing(work, path);
        if (!error) return path;
        if (!isAlreadyThere(*error) || later == 3600) return std::unexpected(*error);
    }
}

// Runs the dump tool to its end; `stop` can kill it meanwhile.
MaybeError runDump(const LaunchLayout& layout, const DatabaseList& databases, const WorkFiles& work, BackupStop* stop) {
    Result<File> toolOutput = createNewFile(work.toolOutput);
    if (!toolOutput) return toolOutput.error();
    // The tool opens its result file itself: it is made here first, so the tool writes into this
    // process's own new file.
    if (Result<File> result = createNewFile(work.dump); !result) return result.error();
    ProcessSpec spec;
    spec.program = layout.mysqldumpPath;
    spec.arguments = clientOptionArguments(layout);
    const std::vector<std::string> dumpOptions = dumpArguments(databases, work.dump, layout.clientPort);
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

// Takes the backup into the work files; gives the compressed file's size.
Result<uint64_t> writeBackup(const LaunchLayout& layout, const WorkFiles& work, BackupStop* stop) {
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
    return compressed->compressedSize;
}

// Copies the backup into `folder` through a work file of its own; gives the copy's path. A file
// already there under the backup's name is left alone, and the copy fails.
Result<std::string> copyBackup(const std::string& backup, const std::string& folder) {
    const std::string name = backup.substr(parentPath(backup).size() + 1);
    const std::string copy = joinPath({folder, name});
    const std::string partial = uniqueWorkStem(folder) + std::string(workSuffixes[1]);
    MaybeError error = copyToNewFile(backup, partial);
    if (!error) error = renameWithoutReplacing(partial, copy);
    if (!error) error = syncFolder(folder);
    if (error) {
        removeFile(partial);
        return std::unexpected(*error);
    }
    return copy;
}

// What the copy of one backup did, filled in on the copy's own thread.
struct CopyOutcome {
    std::string copy;
    MaybeError error;
    std::vector<std::string> removed;
    std::vector<std::string> abandoned;
    MaybeError rotationWarning;
};

// Copies `backup` into this computer's subfolder of the copy folder and rotates that subfolder,
// unless the backup has stopped waiting for it (`givenUp`) by then. Work files that copies killed
// a day ago or more left, there and at the top (earlier versions copied there), are deleted.
CopyOutcome copyAndRotate(const std::string& backup, const CopyFolder& folder, const LocalTime& now,
                          int64_t nowSeconds, const std::vector<std::string>& keep, const std::atomic<bool>& givenUp) {
    const std::string& own = folder.own;
    CopyOutcome outcome;
    outcome.abandoned = removeAbandonedWorkFiles(folder.top, nowSeconds);
    if (MaybeError error = createDirectories(own)) {
        outcome.error = error;
        return outcome;
    }
    // Another account may write the copy folder: a link in place of this computer's subfolder
    // would send the copy, and the rotation, elsewhere.
    if (!isPlainFolder(own)) {
        outcome.error = pathError("open", own, plainError("it is a link, not a folder: no copy was made"));
        return outcome;
    }
    const std::vector<std::string> abandoned = removeAbandonedWorkFiles(own, nowSeconds);
    outcome.abandoned.insert(outcome.abandoned.end(), abandoned.begin(), abandoned.end());
    Result<std::string> copy = copyBackup(backup, own);
    if (!copy) {
        outcome.error = copy.error();
        return outcome;
    }
    outcome.copy = *copy;
    if (!givenUp) outcome.removed = rotateBackups(own, now, outcome.rotationWarning, keep);
    return outcome;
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

std::vector<std::string> dumpArguments(const DatabaseList& databases, const std::string& resultFile,
                                       std::string_view port) {
    std::vector<std::string> arguments = databaseClientArguments(port);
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
    if (entry.name.starts_with(workPrefix)) {
        for (const std::string_view suffix : workSuffixes) {
            if (entry.name.ends_with(suffix)) return true;
        }
        return false;
    }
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

std::vector<std::string> rotateBackups(const std::string& folder, const LocalTime& now, MaybeError& warning,
                                       const std::vector<std::string>& keep) {
    std::vector<std::string> names;
    for (const FoundBackup& backup : findBackups(folder)) names.push_back(backup.name);
    std::vector<std::string> removed;
    for (const std::string& name : backupsToDelete(names, now)) {
        if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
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

bool finishesWithin(std::function<void()> work, std::chrono::milliseconds limit, BackupStop* stop) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    const auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)] {
        work();
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->ended.notify_all();
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(shared->mutex);
    while (!shared->done && std::chrono::steady_clock::now() < deadline && !(stop && stop->requested())) {
        shared->ended.wait_for(lock, std::chrono::milliseconds(200));
    }
    return shared->done;
}

Result<BackupOutcome> makeBackup(const LaunchLayout& layout, const BackupLock& lock, std::string_view label,
                                 BackupStop* stop, const std::vector<std::string>& keep) {
    if (!lock.held()) return std::unexpected(plainError("the backup lock of the data folder is not held"));
    if (!label.empty() && !isValidLabel(label)) {
        return std::unexpected(plainError(format("%q is not a label a backup can have: use only letters, digits, - and _", label)));
    }
    if (MaybeError error = createDirectories(layout.backupsDir)) return std::unexpected(*error);
    BackupOutcome outcome;
    const int64_t nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    outcome.abandoned = removeAbandonedWorkFiles(layout.backupsDir, nowSeconds);
    const int64_t taken = secondsSinceEpoch(localTimeNow());
    const WorkFiles work = newWorkFiles(layout.backupsDir);
    const Result<uint64_t> size = writeBackup(layout, work, stop);
    Result<std::string> file = size ? moveIntoPlace(work.compressed, layout.backupsDir, taken, label)
                                    : std::unexpected(size.error());
    work.remove();
    if (!file) return std::unexpected(file.error());
    if (MaybeError error = syncFolder(layout.backupsDir)) return std::unexpected(*error);
    outcome.file = *file;
    outcome.size = *size;

    // Rotation never deletes the backup just written, nor its copy.
    std::vector<std::string> kept = keep;
    kept.push_back(outcome.file.substr(layout.backupsDir.size() + 1));
    const LocalTime now = localTimeNow();
    if (std::optional<Result<CopyFolder>> copyFolder = copyFolderOf(layout)) {
        if (!*copyFolder) {
            outcome.copyWarning = copyFolder->error();
        } else {
            const auto copied = std::make_shared<CopyOutcome>();
            const auto givenUp = std::make_shared<std::atomic<bool>>(false);
            const bool finished = finishesWithin(
                [copied, givenUp, backup = outcome.file, folder = **copyFolder, now, nowSeconds, kept] {
                    *copied = copyAndRotate(backup, folder, now, nowSeconds, kept, *givenUp);
                },
                copyTimeLimit, stop);
            if (!finished) {
                *givenUp = true;
                outcome.copyWarning =
                    stop && stop->requested()
                        ? plainError(format("the copy to %s was left unfinished: stopped", (*copyFolder)->own))
                        : plainError(format("the copy to %s did not finish within %s minutes; the backup went on "
                                            "without it",
                                            (*copyFolder)->own, std::to_string(copyTimeLimit.count())));
            } else {
                outcome.copy = copied->copy;
                outcome.copyWarning = copied->error;
                outcome.removed = copied->removed;
                outcome.abandoned.insert(outcome.abandoned.end(), copied->abandoned.begin(), copied->abandoned.end());
                outcome.rotationWarning = copied->rotationWarning;
            }
        }
    }
    const std::vector<std::string> removed = rotateBackups(layout.backupsDir, now, outcome.rotationWarning, kept);
    outcome.removed.insert(outcome.removed.end(), removed.begin(), removed.end());
    return outcome;
}

std::string copySubfolderName(std::string_view computer) {
    std::string name;
    for (char c : computer) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        name += kept ? c : '_';
    }
    if (name.empty() || name == "." || name == "..") return "this-computer";
    return name;
}

Result<CopyFolder> checkCopyFolder(const std::string& named, std::string_view computer) {
    if (!isAbsolutePath(named)) {
        const char* example = nativePathStyle == PathStyle::windows ? "E:\\Pelluvia backups or \\\\nas\\school\\pelluvia"
                                                                    : "/srv/pelluvia-backups";
        return std::unexpected(plainError(format(
            "%q is a relative path; only a full path counts (such as %s): no copy was made", named, example)));
    }
    if (!dirExists(named)) {
        if (openForReading(named)) {
            return std::unexpected(plainError(format("%q is a file, not a folder: no copy was made", named)));
        }
        return std::unexpected(pathError("open", named, plainError("the folder does not exist; no copy was made")));
    }
    return CopyFolder{named, joinPath({named, copySubfolderName(computer)})};
}

std::optional<Result<CopyFolder>> copyFolderOf(const LaunchLayout& layout) {
    const std::optional<std::string> named = backupCopyFolder(layout);
    if (!named) return std::nullopt;
    return checkCopyFolder(*named, computerName());
}

}  // namespace pelluvia

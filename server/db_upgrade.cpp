#include "server/db_upgrade.h"

#include <optional>

#include "common/files.h"
#include "common/folders.h"
#include "common/paths.h"
#include "server/console.h"
#include "server/db_password.h"
#include "server/db_version.h"
#include "server/log.h"
#include "server/process.h"

namespace pelluvia {

namespace {

constexpr uint32_t versionQueryLimitMs = 60'000;
constexpr uint32_t upgradeToolLimitMs = 10 * 60'000;

// The version the folder was last upgraded to: MariaDB since 11 writes mariadb_upgrade_info and
// may leave an older mysql_upgrade_info behind, so the newer name counts first.
std::optional<EngineVersion> folderRecord(const LaunchLayout& layout) {
    for (const char* name : {"mariadb_upgrade_info", "mysql_upgrade_info"}) {
        const Result<std::string> text = readWholeFile(joinPath({layout.dbDataDir, name}));
        if (text) return parseEngineVersion(*text);
    }
    return std::nullopt;
}

// The engine's own version, from "mysqld --version". Without one the start ends: an engine of
// unknown version must not start on the school's data.
EngineVersion engineVersion(const LaunchLayout& layout) {
    ProcessSpec query;
    query.program = layout.mysqldPath;
    query.arguments = {"--version"};
    const CapturedOutput result = captureProcessWithin(query, versionQueryLimitMs);
    std::optional<EngineVersion> version;
    if (!result.error) version = parseEngineVersion(result.output);
    if (!version) {
        logf("mysqld --version output:\n%s", result.output);
        const Error error = result.error ? *result.error : plainError("its answer names no version");
        fatal(layout.logsDir, "Could not find out the version of the database engine.\n\n%v\n\nDetails were written to:\n%s",
              error, layout.launcherLog);
    }
    return *version;
}

[[noreturn]] void refuseOlderEngine(const LaunchLayout& layout, const EngineVersion& record,
                                    const EngineVersion& engine) {
    logf("The data folder was last upgraded to %s; the database engine is the older %s.", record.text, engine.text);
    fatal("",
          "The database engine of this Pelluvia Server (%s) is older than the one that last used the school's "
          "data (%s).\n\nStarting the older engine on that data could damage it, so it was not started.\n\n"
          "What to do: install the newer Pelluvia Server again. Or, to keep this version, restore a backup made "
          "with it: rename the folder\n%s\n(to mysql-newer, say), start Pelluvia Server, then restore the backup "
          "with pelluvia-backup restore.",
          engine.text, record.text, layout.dbDataDir);
}

// Copies the stopped data folder next to the backups through a temporary name, so that an
// earlier complete copy is replaced only by a complete one.
void copyDataFolder(const LaunchLayout& layout, const std::string& copyDir) {
    if (dirExists(copyDir) && readWholeFile(unfinishedUpgradeNote(layout))) {
        // The copy is from before an upgrade that did not finish: the folder may be half upgraded
        // since, so the copy is the one to keep.
        logf("Kept the copy of the database folder in %s: it was made before an upgrade that did not finish.",
             copyDir);
        return;
    }
    const std::string partial = copyDir + ".partial";
    mustWritable("remove an unfinished copy of the database folder", layout.dataRoot, removeFolder(partial));
    mustWritable("create the backups folder", layout.dataRoot, createDirectories(parentPath(copyDir)));
    const Result<uint64_t> bytes = copyFolder(layout.dbDataDir, partial);
    if (!bytes) {
        (void)removeFolder(partial);
        mustWritable("copy the database folder before the upgrade", layout.dataRoot, bytes.error());
    }
    mustWritable("replace the earlier copy of the database folder", layout.dataRoot, removeFolder(copyDir));
    mustWritable("put the copy of the database folder in place", layout.dataRoot, renameFile(partial, copyDir));
    mustWritable("note the upgrade in the backups folder", layout.dataRoot,
                 writeWholeFile(unfinishedUpgradeNote(layout),
                                "The database folder was copied to data-before-upgrade before an upgrade of the "
                                "database engine. This note goes once the upgrade has finished.\n"));
    logf("Copied the database folder to %s before the upgrade (%s bytes).", copyDir, std::to_string(*bytes));
}

// On a folder of the engine's own version no upgrade is under way: a note left by an upgrade
// that failed (then the older engine installed again) would otherwise make the next upgrade keep
// a copy that is months old by then.
void forgetUnfinishedUpgrade(const LaunchLayout& layout, const EngineVersion& engine) {
    const std::string note = unfinishedUpgradeNote(layout);
    if (!readWholeFile(note)) return;
    if (MaybeError error = removeFile(note)) {
        logf("warning: could not remove %s: %v", note, *error);
        return;
    }
    logf("Removed %s: the data folder is of the engine's own version (%s), so no upgrade is unfinished.", note,
         engine.text);
}

}  // namespace

std::string upgradeCopyDir(const LaunchLayout& layout) {
    return joinPath({layout.dataRoot, "backups", "data-before-upgrade"});
}

std::string unfinishedUpgradeNote(const LaunchLayout& layout) {
    return joinPath({layout.dataRoot, "backups", "data-before-upgrade-unfinished.txt"});
}

DatabaseUpgrade checkDatabaseVersion(const LaunchLayout& layout, bool firstRun) {
    // A missing engine has no version to ask for: the server's start reports it as such.
    if (firstRun || !fileSize(layout.mysqldPath)) return {};
    const std::optional<EngineVersion> record = folderRecord(layout);
    const EngineVersion engine = engineVersion(layout);
    switch (compareEngineVersions(record, engine)) {
        case VersionVerdict::same:
            forgetUnfinishedUpgrade(layout, engine);
            return {};
        case VersionVerdict::engineOlder:
            refuseOlderEngine(layout, *record, engine);
        case VersionVerdict::engineNewer:
            break;
    }

    DatabaseUpgrade upgrade{true, record ? record->text : "", engine.text, upgradeCopyDir(layout)};
    if (record) {
        logf("The data folder was last upgraded to %s; the database engine is the newer %s: upgrading it.",
             upgrade.fromVersion, upgrade.toVersion);
    } else {
        logf("The data folder holds no version record; the database engine is %s: upgrading it.", upgrade.toVersion);
    }
    printLine("Upgrading the database to the new engine version (this may take a few minutes)...");
    copyDataFolder(layout, upgrade.copyDir);
    return upgrade;
}

void upgradeDatabase(const LaunchLayout& layout, const DatabaseUpgrade& upgrade) {
    if (!upgrade.due) return;
    const std::string toolLog = joinPath({layout.logsDir, "mysql_upgrade.log"});
    Result<File> output = createForWriting(toolLog);
    mustWritable("create mysql_upgrade.log", layout.dataRoot, output ? MaybeError() : MaybeError(output.error()));

    ProcessSpec tool;
    tool.program = layout.mysqlUpgradePath;
    tool.arguments = clientOptionArguments(layout);
    tool.arguments.insert(tool.arguments.end(),
                          {"-u" + std::string(LaunchLayout::dbUser), "--host=" + std::string(LaunchLayout::dbHost),
                           "--port=" + std::string(LaunchLayout::dbPort)});
    tool.outputFile = &*output;
    logf("Running mysql_upgrade: %s -u%s --host=%s --port=%s", layout.mysqlUpgradePath, LaunchLayout::dbUser,
         LaunchLayout::dbHost, LaunchLayout::dbPort);
    const MaybeError error = runProcessWithin(tool, upgradeToolLimitMs);
    const Result<std::string> text = readWholeFile(toolLog);
    logf("mysql_upgrade output:\n%s", text ? *text : "");
    if (error) {
        fatal(layout.logsDir,
              "Could not upgrade the school's database to the new engine version.\n\n%v\n\nThe data as it was "
              "before the upgrade was copied to:\n%s\n\nDetails were written to:\n%s",
              *error, upgrade.copyDir, toolLog);
    }
    (void)removeFile(unfinishedUpgradeNote(layout));
    logf("The database was upgraded to %s.", upgrade.toVersion);
}

}  // namespace pelluvia

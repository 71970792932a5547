// One backup at a time over stand-ins of the database client and the dump tool: the dump tool's
// exact arguments, the copy to a second folder, and failures that must leave no backup behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "backup/backup.h"
#include "backup/dump_file.h"
#include "common/environment.h"
#include "tests/e2e/launcher_harness.h"

namespace pelluvia::e2e {
namespace {

// What the stand-in of the database client prints for the query that lists the databases: one
// InnoDB-only database, and one with a table of another engine.
constexpr const char* listedDatabases = "record,print:quorlane_erp\t0,print:other db\t1";

// The files a folder holds, by name.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (const Result<std::vector<FolderEntry>> entries = listFolder(folder)) {
        for (const FolderEntry& entry : *entries) names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The files of a folder once they are what is expected, or after 10 s. Under Wine a file the dump
// tool had open may show a moment after it was deleted, until the ended tool's handles are gone.
std::vector<std::string> settledNamesIn(const std::string& folder, const std::vector<std::string>& expected) {
    std::vector<std::string> names = namesIn(folder);
    for (int i = 0; i < 100 && names != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        names = namesIn(folder);
    }
    return names;
}

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        removePath(install.layout().backupsDir);
        behave("mysql", listedDatabases);
    }

    // The data folder's backup lock, which every backup needs.
    BackupLock lock() const {
        Result<BackupLock> taken = BackupLock::tryLock(install.layout().dataRoot, backupOperation::backup);
        EXPECT_TRUE(taken && taken->held());
        return std::move(*taken);
    }

    void behave(const std::string& program, const std::string& steps) {
        options.behaviour[program] = steps;
        applyEnvironment(install, options);
    }

    Install install;
    LaunchOptions options;
};

TEST_F(BackupTest, CompleteBackupWithTheToolsArgumentsAndACopy) {
    const LaunchLayout& layout = install.layout();
    const std::string copyFolder = install.temp("Copy folder");
    test::writeFile(joinPath({copyFolder, "keep.txt"}), "not a backup");
    test::writeFile(layout.backupFolderFile, "\xEF\xBB\xBF  " + copyFolder + "  \r\nsecond line\r\n");
    // What backups killed two days ago left in both folders goes.
    const std::string leftDump = joinPath({layout.backupsDir, ".pelluvia-2026-12-01_120000.sql.gz.dump.partial"});
    const std::string leftCopy = joinPath({copyFolder, ".pelluvia-2026-12-01_120000.sql.gz.partial"});
    for (const std::string& left : {leftDump, leftCopy}) {
        test::writeFile(left, "half a dump");
        std::filesystem::last_write_time(std::filesystem::u8path(left),
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
    }

    const Result<BackupOutcome> outcome = makeBackup(layout, lock(), "before-restore");
    ASSERT_TRUE(outcome) << outcome.error().text;

    // The listing query, then the dump tool with every argument in order.
    const std::vector<standin::Record> listing = install.records("mysql");
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].arguments, (std::vector<std::string>{"-h127.0.0.1", "-P33069", "-uroot", "--batch",
                                                              "--skip-column-names", "-e", databaseListQuery()}));
    const std::vector<standin::Record> dumps = install.records("mysqldump");
    ASSERT_EQ(dumps.size(), 1u);
    const std::string name = outcome->file.substr(layout.backupsDir.size() + 1);
    ASSERT_EQ(dumps[0].arguments.size(), 13u);
    std::vector<std::string> arguments = dumps[0].arguments;
    // The dump goes to a work file of this process's own, a name no other process uses.
    const std::string resultFile = arguments[9];
    const std::string workPrefix = "--result-file=" + joinPath({layout.backupsDir, ".pelluvia-work-" + currentProcessId() + "-"});
    EXPECT_TRUE(resultFile.starts_with(workPrefix) && resultFile.ends_with(".dump.partial") &&
                resultFile.size() > workPrefix.size() + std::string(".dump.partial").size())
        << resultFile;
    arguments[9] = "--result-file=WORK";
    EXPECT_EQ(arguments, (std::vector<std::string>{"-h127.0.0.1", "-P33069", "-uroot", "--lock-all-tables", "--routines",
                                                   "--events", "--triggers", "--hex-blob",
                                                   "--default-character-set=utf8mb4", "--result-file=WORK",
                                                   "--databases", "quorlane_erp", "other db"}));

    // Named for now with its label, compressed, whole; the work files are gone.
    const std::optional<BackupName> parsed = parseBackupName(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(parsed->label, "before-restore");
    EXPECT_LE(std::abs(secondsSinceEpoch(parsed->taken) - secondsSinceEpoch(localTimeNow())), 60);
    EXPECT_EQ(settledNamesIn(layout.backupsDir, {name}), std::vector<std::string>{name});
    const Result<DumpSummary> read = readCompressedDump(outcome->file);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->databases, (std::vector<std::string>{"quorlane_erp", "other db"}));
    EXPECT_EQ(outcome->size, test::readFile(outcome->file).size());

    // The copy: same bytes, under the same name, in this computer's subfolder, beside what the
    // folder held.
    EXPECT_FALSE(outcome->copyWarning);
    const std::string subfolder = copySubfolderName(computerName());
    EXPECT_EQ(outcome->copy, joinPath({copyFolder, subfolder, name}));
    std::vector<std::string> copyFolderNames = {"keep.txt", subfolder};
    std::sort(copyFolderNames.begin(), copyFolderNames.end());  // a computer's name may sort first
    EXPECT_EQ(namesIn(copyFolder), copyFolderNames);
    EXPECT_EQ(namesIn(joinPath({copyFolder, subfolder})), std::vector<std::string>{name});
    EXPECT_EQ(outcome->abandoned, (std::vector<std::string>{leftDump, leftCopy}));
    EXPECT_EQ(test::readFile(outcome->copy), test::readFile(outcome->file));
}

TEST_F(BackupTest, OnlyInnoDBTablesAreDumpedInOneTransaction) {
    behave("mysql", "record,print:quorlane_erp\t0");
    ASSERT_TRUE(makeBackup(install.layout(), lock()));
    const std::vector<standin::Record> dumps = install.records("mysqldump");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].arguments[3], "--single-transaction");
}

TEST_F(BackupTest, FailuresLeaveNoBackup) {
    struct Case {
        const char* what;
        std::string mysql;
        std::string mysqldump;
        std::string inError;
    };
    const Case cases[] = {
        {"the dump tool fails", listedDatabases, "record,dump:incomplete,print-err:mysqldump: Got error: 2013,exit:2",
         "Got error: 2013"},
        {"the dump stops half-way but says it succeeded", listedDatabases, "record,dump:incomplete", "incomplete"},
        {"the database server does not answer", "print-err:ERROR 2002 (HY000): Can't connect,exit:1", "record,dump",
         "Can't connect"},
        {"there is only the server's own database", "record", "record,dump", "no database to back up"},
    };
    for (const Case& c : cases) {
        behave("mysql", c.mysql);
        behave("mysqldump", c.mysqldump);
        const Result<BackupOutcome> outcome = makeBackup(install.layout(), lock());
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_NE(outcome.error().text.find(c.inError), std::string::npos) << c.what << ": " << outcome.error().text;
        EXPECT_EQ(settledNamesIn(install.layout().backupsDir, {}), std::vector<std::string>{}) << c.what;
    }
}

TEST_F(BackupTest, AMissingCopyFolderIsOnlyAWarning) {
    test::writeFile(install.layout().backupFolderFile, install.temp("no such drive") + "\n");
    const Result<BackupOutcome> outcome = makeBackup(install.layout(), lock());
    ASSERT_TRUE(outcome) << outcome.error().text;
    ASSERT_TRUE(outcome->copyWarning);
    EXPECT_NE(outcome->copyWarning->text.find("no such drive"), std::string::npos) << outcome->copyWarning->text;
    EXPECT_TRUE(outcome->copy.empty());
    EXPECT_TRUE(test::fileExists(outcome->file));
}

TEST_F(BackupTest, AStopEndsTheDumpAndRemovesItsFiles) {
    behave("mysqldump", "record,dump:incomplete,sleep:60000,dump");
    BackupStop stop;
    Result<BackupOutcome> outcome = std::unexpected(plainError("not run"));
    std::thread backup([&] { outcome = makeBackup(install.layout(), lock(), "", &stop); });
    // Wait until the dump tool runs and has written its partial file.
    const std::optional<standin::Record> dump = install.waitForRecord("mysqldump");
    const auto partial = [&] {
        for (const std::string& name : namesIn(install.layout().backupsDir)) {
            if (name.ends_with(".dump.partial")) return true;
        }
        return false;
    };
    for (int i = 0; i < 300 && !partial(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(dump && partial());
    const auto asked = std::chrono::steady_clock::now();
    stop.request();
    backup.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "stopped");
    EXPECT_EQ(settledNamesIn(install.layout().backupsDir, {}), std::vector<std::string>{});
    // A stop that came first ends the next backup before its dump.
    EXPECT_FALSE(makeBackup(install.layout(), lock(), "", &stop));
    EXPECT_EQ(settledNamesIn(install.layout().backupsDir, {}), std::vector<std::string>{});
}

// The launcher's automatic backup and pelluvia-backup, two processes, never back up at once:
// each finds the data folder's backup lock held by the other and says which operation holds it.
TEST_F(BackupTest, TheLauncherAndTheToolTakeTurns) {
    const LaunchLayout& layout = install.layout();
    const std::string built = test::programPath("pelluvia-backup");
    const std::string tool = joinPath({install.dir(), built.substr(built.find_last_of("\\/") + 1)});
    test::copyFile(built, tool);
    const auto runTool = [&tool](const std::vector<std::string>& arguments) {
        ProcessSpec spec;
        spec.program = tool;
        spec.arguments = arguments;
        const CapturedOutput ran = captureProcessWithin(spec, 120000);
        return std::pair<uint32_t, std::string>(ran.error ? ran.error->code : 0u, ran.output);
    };

    // A backup is due, but the lock is held (here by this test) when the launcher looks.
    {
        Result<BackupLock> held = BackupLock::tryLock(layout.dataRoot, backupOperation::restore);
        ASSERT_TRUE(held && held->held());
        RunningLauncher launcher(install, options);
        ASSERT_TRUE(launcher.waitUntilRunning());
        const std::string postponed = "Backup postponed by 10 minutes: " + underWaySentence(held->operation());
        std::vector<std::string> messages;
        for (int i = 0; i < 100; ++i) {
            messages = logMessages(test::readFile(layout.launcherLog));
            if (std::find(messages.begin(), messages.end(), postponed) != messages.end()) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_NE(std::find(messages.begin(), messages.end(), postponed), messages.end()) << test::readFile(layout.launcherLog);
        EXPECT_TRUE(install.records("mysqldump").empty());
        launcher.consoleEvent();
        EXPECT_EQ(launcher.waitForExit(60s), 0u);
    }

    // The launcher's backup is under way (its dump takes 30 s): the tool waits 10 s, then says so
    // and ends with status 3, without starting a dump of its own.
    removePath(layout.backupsDir);
    behave("mysqldump", "record,sleep:30000,dump");
    RunningLauncher launcher(install, options);
    ASSERT_TRUE(launcher.waitUntilRunning());
    ASSERT_TRUE(install.waitForRecord("mysqldump"));
    const auto asked = std::chrono::steady_clock::now();
    const auto [status, said] = runTool({"now"});
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 9s);
    EXPECT_EQ(status, 3u) << said;
    EXPECT_NE(said.find("The automatic backup of Pelluvia Server has been under way since "), std::string::npos) << said;
    EXPECT_EQ(install.records("mysqldump").size(), 1u);
    launcher.consoleEvent();
    EXPECT_EQ(launcher.waitForExit(60s), 0u);
}

// Links planted where a backup or its copy goes (the copy folder is often a share that many
// accounts can write to): nothing outside the two folders is written or deleted.
TEST_F(BackupTest, PlantedLinksRedirectNothing) {
    const LaunchLayout& layout = install.layout();
    const std::string outside = install.temp("outside.txt");
    test::writeFile(outside, "the school's other file");
    const std::string copyFolder = install.temp("Copy folder");
    const std::string own = joinPath({copyFolder, copySubfolderName(computerName())});
    ASSERT_EQ(createDirectories(own), std::nullopt);
    ASSERT_EQ(createDirectories(layout.backupsDir), std::nullopt);
    test::writeFile(layout.backupFolderFile, copyFolder + "\n");
    const auto plantLink = [](const std::string& target, const std::string& at) {
        std::error_code error;
        std::filesystem::create_symlink(std::filesystem::u8path(target), std::filesystem::u8path(at), error);
        return !error;
    };
    // Links under each name a backup of the next half minute could get, and the work names
    // earlier versions used, in the backups folder; in the copy folder for the next minute.
    const int64_t now = secondsSinceEpoch(localTimeNow());
    for (int64_t second = 0; second < 60; ++second) {
        const std::string name = backupFileName(localTimeFromSeconds(now + second), "");
        if (!plantLink(outside, joinPath({own, name}))) GTEST_SKIP() << "no symbolic links here";
        if (second >= 30) continue;
        plantLink(outside, joinPath({layout.backupsDir, name}));
        plantLink(outside, joinPath({layout.backupsDir, "." + name + ".dump.partial"}));
        plantLink(outside, joinPath({layout.backupsDir, "." + name + ".partial"}));
        plantLink(outside, joinPath({own, "." + name + ".partial"}));
    }

    Result<BackupOutcome> outcome = makeBackup(layout, lock());
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(test::readFile(outside), "the school's other file");
    // The backup took the first free name, as a file of its own.
    const std::string name = outcome->file.substr(layout.backupsDir.size() + 1);
    EXPECT_GE(secondsSinceEpoch(parseBackupName(name)->taken), now + 30);
    EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::u8path(outcome->file)));
    EXPECT_TRUE(readCompressedDump(outcome->file));
    // Its copy found a link under its name: refused, its work file gone.
    ASSERT_TRUE(outcome->copyWarning);
    EXPECT_TRUE(outcome->copy.empty());
    for (const std::string& entry : namesIn(own)) EXPECT_FALSE(entry.starts_with(".pelluvia-work-")) << entry;

    // A link in place of this computer's subfolder, to a folder with a backup that rotation
    // would delete: no copy, and that folder untouched.
    const std::string elsewhere = install.temp("another school's copies");
    const std::string theirs = joinPath({elsewhere, backupFileName(LocalTime{2020, 1, 1, 0, 0, 0}, "")});
    test::writeFile(theirs, "their backup");
    removePath(own);
    ASSERT_TRUE(plantLink(elsewhere, own));
    outcome = makeBackup(layout, lock());
    ASSERT_TRUE(outcome) << outcome.error().text;
    ASSERT_TRUE(outcome->copyWarning);
    EXPECT_NE(outcome->copyWarning->text.find("it is a link, not a folder"), std::string::npos) << outcome->copyWarning->text;
    EXPECT_EQ(namesIn(elsewhere), std::vector<std::string>{theirs.substr(elsewhere.size() + 1)});
    EXPECT_EQ(test::readFile(outside), "the school's other file");
}

// Two installations share one copy folder: each copies into, and rotates, its own subfolder
// only, and copies at the top (an earlier version's, or put there by hand) are left alone.
TEST_F(BackupTest, InstallationsSharingACopyFolderKeepEachOthersBackups) {
    const LaunchLayout& layout = install.layout();
    const std::string copyFolder = install.temp("Shared copies");
    test::writeFile(layout.backupFolderFile, copyFolder + "\n");
    const std::string other = joinPath({copyFolder, "OTHER-SCHOOL"});
    std::vector<std::string> planted;
    // 20 backups an hour apart: rotation in their folder would delete most of them.
    for (int hour = 0; hour < 20; ++hour) {
        planted.push_back(backupFileName(localTimeFromSeconds(secondsSinceEpoch(localTimeNow()) - (hour + 1) * 3600), ""));
    }
    for (const std::string& name : planted) {
        test::writeFile(joinPath({other, name}), "theirs");
        test::writeFile(joinPath({copyFolder, name}), "at the top");
    }
    const Result<BackupOutcome> outcome = makeBackup(layout, lock());
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_FALSE(outcome->copyWarning) << outcome->copyWarning->text;
    EXPECT_EQ(parentPath(outcome->copy), joinPath({copyFolder, copySubfolderName(computerName())}));
    std::sort(planted.begin(), planted.end());
    EXPECT_EQ(namesIn(other), planted);
    std::vector<std::string> top = planted;
    top.push_back(copySubfolderName(computerName()));
    top.push_back("OTHER-SCHOOL");
    std::sort(top.begin(), top.end());
    EXPECT_EQ(namesIn(copyFolder), top);
}

// A relative path or a path to a file in backup-folder.txt: a warning that says so, no copy, and
// nothing written or rotated where the path would land.
TEST_F(BackupTest, OnlyAFullPathOfAFolderGetsCopies) {
    const LaunchLayout& layout = install.layout();
    const std::string aFile = install.temp("a file");
    test::writeFile(aFile, "not a folder");
    const std::pair<std::string, std::string> cases[] = {
        {"backups", "\"backups\" is a relative path; only a full path counts"},
        {aFile, "is a file, not a folder: no copy was made"},
    };
    for (const auto& [named, said] : cases) {
        test::writeFile(layout.backupFolderFile, named + "\n");
        const Result<BackupOutcome> outcome = makeBackup(layout, lock());
        ASSERT_TRUE(outcome) << outcome.error().text;
        ASSERT_TRUE(outcome->copyWarning) << named;
        EXPECT_NE(outcome->copyWarning->text.find(said), std::string::npos) << outcome->copyWarning->text;
        EXPECT_TRUE(outcome->copy.empty());
    }
    EXPECT_EQ(test::readFile(aFile), "not a folder");
}

}  // namespace
}  // namespace pelluvia::e2e

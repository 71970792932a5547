// One backup at a time over stand-ins of the database client and the dump tool: the dump tool's
// exact arguments, the copy to a second folder, and failures that must leave no backup behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "backup/backup.h"
#include "backup/dump_file.h"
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

    const Result<BackupOutcome> outcome = makeBackup(layout, "before-restore");
    ASSERT_TRUE(outcome) << outcome.error().text;

    // The listing query, then the dump tool with every argument in order.
    const std::vector<standin::Record> listing = install.records("mysql");
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].arguments, (std::vector<std::string>{"-h127.0.0.1", "-P33069", "-uroot", "--batch",
                                                              "--skip-column-names", "-e", databaseListQuery()}));
    const std::vector<standin::Record> dumps = install.records("mysqldump");
    ASSERT_EQ(dumps.size(), 1u);
    const std::string name = outcome->file.substr(layout.backupsDir.size() + 1);
    EXPECT_EQ(dumps[0].arguments,
              (std::vector<std::string>{"-h127.0.0.1", "-P33069", "-uroot", "--lock-all-tables", "--routines", "--events",
                                        "--triggers", "--hex-blob", "--default-character-set=utf8mb4",
                                        "--result-file=" + joinPath({layout.backupsDir, "." + name + ".dump.partial"}),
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

    // The copy: same bytes, under the same name, beside what the folder held.
    EXPECT_FALSE(outcome->copyWarning);
    EXPECT_EQ(outcome->copy, joinPath({copyFolder, name}));
    EXPECT_EQ(namesIn(copyFolder), (std::vector<std::string>{"keep.txt", name}));
    EXPECT_EQ(outcome->abandoned, (std::vector<std::string>{leftDump, leftCopy}));
    EXPECT_EQ(test::readFile(outcome->copy), test::readFile(outcome->file));
}

TEST_F(BackupTest, OnlyInnoDBTablesAreDumpedInOneTransaction) {
    behave("mysql", "record,print:quorlane_erp\t0");
    ASSERT_TRUE(makeBackup(install.layout()));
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
        const Result<BackupOutcome> outcome = makeBackup(install.layout());
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_NE(outcome.error().text.find(c.inError), std::string::npos) << c.what << ": " << outcome.error().text;
        EXPECT_EQ(settledNamesIn(install.layout().backupsDir, {}), std::vector<std::string>{}) << c.what;
    }
}

TEST_F(BackupTest, AMissingCopyFolderIsOnlyAWarning) {
    test::writeFile(install.layout().backupFolderFile, install.temp("no such drive") + "\n");
    const Result<BackupOutcome> outcome = makeBackup(install.layout());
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
    std::thread backup([&] { outcome = makeBackup(install.layout(), "", &stop); });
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
    EXPECT_FALSE(makeBackup(install.layout(), "", &stop));
    EXPECT_EQ(settledNamesIn(install.layout().backupsDir, {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelluvia::e2e

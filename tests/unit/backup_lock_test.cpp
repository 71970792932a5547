#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backup/backup_lock.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

using namespace std::chrono_literals;

TEST(BackupLock, OneHolderAtATimeAndTheOtherIsToldWhatIsUnderWay) {
    test::TempDir data;
    Result<BackupLock> first = BackupLock::tryLock(data.path(), backupOperation::restore);
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_TRUE(first->held());
    EXPECT_EQ(first->operation().name, backupOperation::restore);
    EXPECT_EQ(first->operation().since.size(), 19u);
    EXPECT_EQ(first->operation().pid, currentProcessId());

    // Each lock opens the file anew, so a second one in this process is refused as another
    // process's would be.
    const Result<BackupLock> second = BackupLock::tryLock(data.path(), backupOperation::backup);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_FALSE(second->held());
    ASSERT_TRUE(second->underWay());
    EXPECT_EQ(*second->underWay(), first->operation());
    EXPECT_EQ(underWaySentence(second->underWay()),
              "A restore (pelluvia-backup restore) has been under way since " + first->operation().since + ".");

    // Waiting ends with the lock once the holder lets go of it.
    std::thread release([&first] {
        std::this_thread::sleep_for(300ms);
        first = std::unexpected(plainError("released"));
    });
    const Result<BackupLock> waited = BackupLock::lockWaiting(data.path(), backupOperation::backup, 10s);
    release.join();
    ASSERT_TRUE(waited) << waited.error().text;
    EXPECT_TRUE(waited->held());
    EXPECT_EQ(waited->operation().name, backupOperation::backup);

    // Waiting gives up when the holder keeps it.
    const Result<BackupLock> gaveUp = BackupLock::lockWaiting(data.path(), backupOperation::testRestore, 500ms);
    ASSERT_TRUE(gaveUp);
    EXPECT_FALSE(gaveUp->held());
    EXPECT_EQ(gaveUp->underWay()->name, backupOperation::backup);
}

TEST(BackupLock, TheLockFileLine) {
    const BackupOperation operation{"a backup (pelluvia-backup now)", "2026-12-17 09:30:00", "4242"};
    EXPECT_EQ(parseBackupOperationLine(backupOperationLine(operation)), operation);
    // What another holder may be in the middle of writing, or anything else, names no operation.
    for (const char* text : {"", "a backup\t2026-12-17 09:30:00\t42", "a backup\t2026-12-17\t42\n",
                             "\t2026-12-17 09:30:00\t42\n", "no tabs at all\n"}) {
        EXPECT_FALSE(parseBackupOperationLine(text)) << text;
    }
    EXPECT_EQ(underWaySentence(std::nullopt), "Another backup or restore is under way.");
}

}  // namespace
}  // namespace pelluvia

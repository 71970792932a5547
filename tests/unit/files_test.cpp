#include "common/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "tests/support/support.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#endif

namespace pelluvia {
namespace {

constexpr uint32_t noSpace = 28;  // any code: only that it comes back counts

// A system write that takes at most `piece` bytes per call, records what it got, and fails with
// `failCode` (or writes nothing, with `failCode` 0) once `failAfter` calls went through.
struct FakeWrites {
    explicit FakeWrites(size_t piece, size_t failAfter = SIZE_MAX, uint32_t failCode = 0)
        : piece(piece), failAfter(failAfter), failCode(failCode) {}

    size_t piece;
    size_t failAfter;
    uint32_t failCode;
    std::string written;
    size_t calls = 0;

    WriteSome writer() {
        return [this](std::string_view bytes) -> std::expected<size_t, uint32_t> {
            if (calls++ >= failAfter) {
                if (failCode != 0) return std::unexpected(failCode);
                return 0;
            }
            const size_t taken = std::min(piece, bytes.size());
            written.append(bytes.substr(0, taken));
            return taken;
        };
    }
};

TEST(WriteEveryByte, ShortWritesAreFollowedUntilEveryByteIsOut) {
    const std::string bytes = "[2026-01-05 07:03:09] Database is up on port 33069\n";
    for (size_t piece : {size_t{1}, size_t{7}, bytes.size(), bytes.size() * 2}) {
        SCOPED_TRACE(piece);
        FakeWrites writes(piece);
        EXPECT_EQ(writeEveryByte("/logs/launcher.log", bytes, writes.writer(), noSpace), std::nullopt);
        EXPECT_EQ(writes.written, bytes);
        EXPECT_EQ(writes.calls, (bytes.size() + piece - 1) / piece);
    }
    FakeWrites nothing(4);
    EXPECT_EQ(writeEveryByte("/logs/launcher.log", "", nothing.writer(), noSpace), std::nullopt);
    EXPECT_EQ(nothing.calls, 0u);
}

TEST(WriteEveryByte, AnIncompleteWriteIsAnErrorWithTheSystemsCode) {
    struct Case {
        const char* name;
        uint32_t failCode;
        uint32_t expectedCode;
    };
    const uint32_t ioError = 5;
    for (const Case& c : {Case{"the system refuses the rest", ioError, ioError},
                          Case{"a write that takes no byte", 0, noSpace}}) {
        SCOPED_TRACE(c.name);
        FakeWrites writes(3, 2, c.failCode);
        const MaybeError error = writeEveryByte("/data/my.ini", "[mysqld]\nport=33069\n", writes.writer(), noSpace);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(writes.written, "[mysql");
        EXPECT_EQ(error->kind, ErrorKind::path);
        EXPECT_EQ(error->text, "write /data/my.ini: " + systemMessage(c.expectedCode));
        ASSERT_TRUE(error->inner);
        EXPECT_EQ(error->inner->code, c.expectedCode);
    }
}

#ifndef _WIN32

// A writer blocked on a full pipe and hit by signals gets back a short count, or EINTR when no
// byte went out yet; either way the rest must still follow.
TEST(FileWriteAll, APipeWriteInterruptedBySignalsStillDeliversEveryByte) {
    struct sigaction interrupting {};
    interrupting.sa_handler = [](int) {};
    sigemptyset(&interrupting.sa_mask);
    interrupting.sa_flags = 0;  // no SA_RESTART: the write comes back early
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string bytes;
    for (int i = 0; bytes.size() < 4 * 1024 * 1024; ++i) bytes += "entry " + std::to_string(i) + "\n";

    const pthread_t writerThread = pthread_self();
    std::atomic<bool> writing{true};
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        // While the writer waits on the full pipe: a signal, then room for one more piece.
        for (int i = 0; i < 40 && writing; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pthread_kill(writerThread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const ssize_t got = read(ends[0], buffer, sizeof buffer);
            if (got > 0) received.append(buffer, static_cast<size_t>(got));
        }
        for (;;) {
            const ssize_t got = read(ends[0], buffer, sizeof buffer);
            if (got <= 0) break;
            received.append(buffer, static_cast<size_t>(got));
        }
    });
    MaybeError error;
    {
        const File writeEnd(ends[1]);
        error = writeEnd.writeAll(bytes);
        writing = false;
    }
    reader.join();
    close(ends[0]);
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
}

// A full disk: both helpers report it with the system's code and text.
TEST(FileWriteAll, AFullDeviceGivesTheSystemsError) {
    Result<File> full = openForAppend("/dev/full");
    ASSERT_TRUE(full.has_value());
    const MaybeError appendError = full->writeAll("entry\n");
    const MaybeError wholeError = writeWholeFile("/dev/full", "[mysqld]\n");
    for (const MaybeError& error : {appendError, wholeError}) {
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->text, "write /dev/full: " + systemMessage(ENOSPC));
        ASSERT_TRUE(error->inner);
        EXPECT_EQ(error->inner->code, static_cast<uint32_t>(ENOSPC));
    }
}

#endif

// Work files in folders that others can write to: a file or a link planted under the name is
// never opened, written through or replaced.
TEST(CreateNewFile, NeverAnExistingNameNorALink) {
    test::TempDir dir;
    const std::string outside = dir / "outside.txt";
    test::writeFile(outside, "the school's file");

    Result<File> created = createNewFile(dir / "work.partial");
    ASSERT_TRUE(created) << created.error().text;
    ASSERT_EQ(created->writeAll("new"), std::nullopt);
    created = std::unexpected(plainError("closed"));

    const Result<File> again = createNewFile(dir / "work.partial");
    ASSERT_FALSE(again);
    EXPECT_TRUE(isAlreadyThere(again.error())) << again.error().text;
    EXPECT_EQ(test::readFile(dir / "work.partial"), "new");
    EXPECT_NE(copyToNewFile(outside, dir / "work.partial"), std::nullopt);
    EXPECT_EQ(test::readFile(dir / "work.partial"), "new");

    // Renamed only onto a free name; a file there stays as it was, and so does the one renamed.
    const MaybeError refused = renameWithoutReplacing(dir / "work.partial", outside);
    ASSERT_NE(refused, std::nullopt);
    EXPECT_TRUE(isAlreadyThere(*refused)) << refused->text;
    EXPECT_EQ(test::readFile(outside), "the school's file");
    EXPECT_EQ(test::readFile(dir / "work.partial"), "new");
    EXPECT_EQ(renameWithoutReplacing(dir / "work.partial", dir / "final.gz"), std::nullopt);
    EXPECT_EQ(test::readFile(dir / "final.gz"), "new");
    EXPECT_FALSE(test::fileExists(dir / "work.partial"));

    std::error_code error;
    std::filesystem::create_symlink(std::filesystem::u8path(outside), std::filesystem::u8path(dir / "link.partial"), error);
    std::filesystem::create_symlink(std::filesystem::u8path(dir / "nothing yet"),
                                    std::filesystem::u8path(dir / "dangling.partial"), error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    EXPECT_FALSE(createNewFile(dir / "link.partial"));
    EXPECT_FALSE(createNewFile(dir / "dangling.partial"));
    EXPECT_NE(copyToNewFile(dir / "final.gz", dir / "link.partial"), std::nullopt);
    EXPECT_NE(renameWithoutReplacing(dir / "final.gz", dir / "link.partial"), std::nullopt);
    EXPECT_EQ(test::readFile(outside), "the school's file");
    EXPECT_FALSE(test::fileExists(dir / "nothing yet"));
    EXPECT_EQ(test::readFile(dir / "final.gz"), "new");
    EXPECT_FALSE(isPlainFolder(dir / "link.partial"));
    EXPECT_TRUE(isPlainFolder(dir.path()));
}

}  // namespace
}  // namespace pelluvia

#include <gtest/gtest.h>

#include <map>

#include "common/files.h"
#include "server/log_rotation.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

using Files = std::map<std::string, std::string>;  // name in the folder -> content

Files filesIn(const test::TempDir& dir) {
    Files files;
    for (const char* name : {"php.log", "php.log.1", "php.log.2", "php.log.3", "php.log.4"}) {
        if (test::fileExists(dir / name)) files[name] = test::readFile(dir / name);
    }
    return files;
}

TEST(RotateLog, SetsAFullLogAsideAndKeepsThreeOlderOnes) {
    const std::string full(11, 'x');  // over the limit of 10 used here
    struct Case {
        std::string name;
        Files before;
        Files after;
    };
    const std::vector<Case> cases = {
        {"no log yet", {}, {}},
        {"a log within the limit", {{"php.log", "0123456789"}, {"php.log.1", "one"}},
         {{"php.log", "0123456789"}, {"php.log.1", "one"}}},
        {"a full log, the first time", {{"php.log", full}}, {{"php.log.1", full}}},
        {"a full log with all three older ones",
         {{"php.log", full}, {"php.log.1", "one"}, {"php.log.2", "two"}, {"php.log.3", "three"}},
         {{"php.log.1", full}, {"php.log.2", "one"}, {"php.log.3", "two"}}},
        {"a full log with a gap among the older ones", {{"php.log", full}, {"php.log.2", "two"}},
         {{"php.log.1", full}, {"php.log.3", "two"}}},
        {"an older one over the limit is not set aside by itself", {{"php.log", "small"}, {"php.log.1", full}},
         {{"php.log", "small"}, {"php.log.1", full}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        for (const auto& [name, content] : c.before) test::writeFile(dir / name, content);
        EXPECT_EQ(rotateLog(dir / "php.log", 10), std::nullopt);
        EXPECT_EQ(filesIn(dir), c.after);
    }
}

TEST(RotateLog, TheLimitIsSixteenMebibytes) {
    test::TempDir dir;
    const std::string log = dir / "mysqld.log";
    test::writeFile(log, std::string(16 * 1024 * 1024, 'a'));
    EXPECT_EQ(rotateLog(log), std::nullopt);
    EXPECT_TRUE(test::fileExists(log));
    EXPECT_FALSE(test::fileExists(log + ".1"));

    Result<File> file = openForAppend(log);
    ASSERT_TRUE(file.has_value()) << file.error().text;
    ASSERT_EQ(file->writeAll("b"), std::nullopt);
    file = File();  // closed, as a server's output log is at the next start
    EXPECT_EQ(rotateLog(log), std::nullopt);
    EXPECT_FALSE(test::fileExists(log));
    EXPECT_EQ(test::readFile(log + ".1").size(), 16u * 1024 * 1024 + 1);
}


// A log the server still holds open for appending: the set-aside copy holds every byte written
// until then, the server's next write starts the emptied file, and the older logs move on.
TEST(RotateOpenLog, CopiesTheFullLogAsideAndTheServerGoesOnInTheEmptiedFile) {
    const std::string full(11, 'x');  // over the limit of 10 used here
    struct Case {
        std::string name;
        Files before;   // besides php.log, which the "server" writes
        std::string written;
        Files after;    // besides php.log
        std::string afterRotation;  // php.log once the server wrote "next" after the rotation
    };
    const std::vector<Case> cases = {
        {"within the limit", {{"php.log.1", "one"}}, "0123456789", {{"php.log.1", "one"}}, "0123456789next"},
        {"over the limit, the first time", {}, full, {{"php.log.1", full}}, "next"},
        {"over the limit with all three older ones",
         {{"php.log.1", "one"}, {"php.log.2", "two"}, {"php.log.3", "three"}}, full,
         {{"php.log.1", full}, {"php.log.2", "one"}, {"php.log.3", "two"}}, "next"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string log = dir / "php.log";
        for (const auto& [name, content] : c.before) test::writeFile(dir / name, content);
        Result<File> server = openForAppend(log);
        ASSERT_TRUE(server.has_value()) << server.error().text;
        ASSERT_EQ(server->writeAll(c.written), std::nullopt);

        EXPECT_EQ(rotateOpenLog(log, 10), std::nullopt);
        ASSERT_EQ(server->writeAll("next"), std::nullopt);

        Files expected = c.after;
        expected["php.log"] = c.afterRotation;
        EXPECT_EQ(filesIn(dir), expected);
    }
}

}  // namespace
}  // namespace pelluvia

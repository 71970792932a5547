/*
 * Checks the cleaning, joining, cutting and classifying of paths as text. The style is an argument
 * and does not follow the build platform, so Windows and POSIX rules are both tested on either
 * system. Joined and parent paths come back cleaned too, so the rules of the first two tests carry
 * over to them.
 */
#include <gtest/gtest.h>

#include "common/paths.h"

namespace pelluvia {
namespace {

TEST(CleanPath, WindowsRules) {
    struct Case {
        std::string in, out;
    };
    // A .. removes the element before it, is dropped at a root, and stays where a relative path
    // has nothing left to remove: in a\..\..\b the first cancels a and the second is kept, giving
    // ..\b.
    const Case cases[] = {
        {"C:\\ProgramData\\", "C:\\ProgramData"},
        {"C:/ProgramData/PelluviaERP", "C:\\ProgramData\\PelluviaERP"},
        {"C:\\a\\\\b", "C:\\a\\b"},
        {"C:\\a\\.\\b\\.", "C:\\a\\b"},
        {"C:\\a\\b\\..\\c", "C:\\a\\c"},
        {"C:\\..\\a", "C:\\a"},
        {"C:\\", "C:\\"},
        {"a\\..\\..\\b", "..\\b"},
        {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
        {"", "."},
    };
    for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in, PathStyle::windows), c.out) << c.in;
}

TEST(CleanPath, PosixRules) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"/var/lib/", "/var/lib"}, {"/a//b/./c/..", "/a/b"}, {"/../a", "/a"},
        {"a\\b", "a\\b"},  // a backslash is an ordinary character on POSIX
        {"", "."},         {"/", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in, PathStyle::posix), c.out) << c.in;
}

TEST(JoinPath, PutsOneSeparatorBetweenElementsAndCleans) {
    EXPECT_EQ(joinPath({"C:\\ProgramData\\", "PelluviaERP"}, PathStyle::windows), "C:\\ProgramData\\PelluviaERP");
    EXPECT_EQ(joinPath({"C:\\ProgramData", "PelluviaERP"}, PathStyle::windows), "C:\\ProgramData\\PelluviaERP");
    EXPECT_EQ(joinPath({"D:/Schools/", "", "logs", "launcher.log"}, PathStyle::windows),
              "D:\\Schools\\logs\\launcher.log");
    EXPECT_EQ(joinPath({"/var/lib/", "PelluviaERP", "data", "mysql"}, PathStyle::posix),
              "/var/lib/PelluviaERP/data/mysql");
    // With nothing but empty elements the result stays empty, whereas cleanPath turns an empty
    // path into a dot.
    EXPECT_EQ(joinPath({"", ""}, PathStyle::posix), "");
}

TEST(ParentPath, CutsAtTheLastSeparator) {
    EXPECT_EQ(parentPath("C:\\Program Files\\Pelluvia Server\\pelluvia-launcher.exe", PathStyle::windows),
              "C:\\Program Files\\Pelluvia Server");
    // The separator after the drive is part of the root and stays.
    EXPECT_EQ(parentPath("C:\\pelluvia-launcher.exe", PathStyle::windows), "C:\\");
    EXPECT_EQ(parentPath("Z:\\opt\\p\\.\\bin\\x.exe", PathStyle::windows), "Z:\\opt\\p\\bin");
    EXPECT_EQ(parentPath("/opt/pelluvia/pelluvia-launcher", PathStyle::posix), "/opt/pelluvia");
}

TEST(IsAbsolutePath, KnowsBothStyles) {
    EXPECT_TRUE(isAbsolutePath("C:\\Windows", PathStyle::windows));
    EXPECT_TRUE(isAbsolutePath("\\\\server\\share\\x", PathStyle::windows));
    // A drive without a separator depends on that drive's current folder, and \Windows depends on
    // the current drive, so neither is absolute.
    EXPECT_FALSE(isAbsolutePath("C:Windows", PathStyle::windows));
    EXPECT_FALSE(isAbsolutePath("bin", PathStyle::windows));
    EXPECT_FALSE(isAbsolutePath("\\Windows", PathStyle::windows));
    EXPECT_TRUE(isAbsolutePath("/usr/bin", PathStyle::posix));
    EXPECT_FALSE(isAbsolutePath("usr/bin", PathStyle::posix));
}

}  // namespace
}  // namespace pelluvia

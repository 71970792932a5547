/*
 * Checks the texts that errors carry and the two questions callers ask of them: was access denied,
 * and was the file missing. systemError, exitStatusError and plainError make the basic errors, and
 * pathError, linkError and syscallError wrap one with what was being tried. isAccessDenied and
 * isNotFound look at the error and at most one wrapped error below it, and judge by kind and code,
 * not by words.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.h"

namespace pelluvia {
namespace {

TEST(ExitStatusError, DecimalBelow65536ThenHex) {
    EXPECT_EQ(exitStatusError(1).text, "exit status 1");
    EXPECT_EQ(exitStatusError(65535).text, "exit status 65535");
    EXPECT_EQ(exitStatusError(65536).text, "exit status 0x10000");
    // 3221225781 is 0xC0000135; large Windows exit codes are far easier to recognise in hex. The
    // digits are lower case.
    EXPECT_EQ(exitStatusError(3221225781u).text, "exit status 0xc0000135");
}

// A wrapper's text is the operation, then its path or paths, then a colon and the inner text
// unchanged.
TEST(WrappedErrors, ReadOpPathAndInnerText) {
    const Error inner = systemError(CodeDomain::windows, 5, "Access is denied.");
    EXPECT_EQ(pathError("open", "C:\\ProgramData\\PelluviaERP\\my.ini", inner).text,
              "open C:\\ProgramData\\PelluviaERP\\my.ini: Access is denied.");
    EXPECT_EQ(linkError("rename", "a", "b", inner).text, "rename a b: Access is denied.");
    EXPECT_EQ(syscallError("GetModuleFileName", inner).text, "GetModuleFileName: Access is denied.");
}

TEST(SystemError, UsesTheSystemsOwnText) {
    const Error error = systemError(2);
    EXPECT_EQ(error.kind, ErrorKind::system);
    EXPECT_EQ(error.code, 2u);
    EXPECT_EQ(error.text, systemMessage(2));
    EXPECT_FALSE(error.text.empty());
    // Windows ends its message texts with a line break, which would split a log line or a wrapped
    // error, so it has to be gone.
    EXPECT_NE(error.text.back(), '\n');
    EXPECT_NE(error.text.back(), '\r');
}

#ifdef _WIN32
TEST(SystemError, CodeWithoutTextIsNamedByNumber) {
    // 0x2FFFFFFF is 805306367 in decimal. A code the system has no text for still yields a message
    // that can be looked up.
    EXPECT_EQ(systemMessage(0x2FFFFFFFu), "winapi error #805306367");
}
#endif

TEST(IsAccessDenied, UnwrapsOneLevelAndKnowsThePermissionCodes) {
    // Naming the domain lets both code families be tested on either platform, and the fixed word
    // "text" leaves nothing to judge by but the code.
    const auto windows = [](uint32_t code) { return systemError(CodeDomain::windows, code, "text"); };
    const auto posix = [](uint32_t code) { return systemError(CodeDomain::posix, code, "text"); };
    struct Case {
        const char* name;
        Error error;
        bool denied;
    };
    // The refusals mark the limits: code 5 under two wrappers is out of reach, and neither the
    // right words in a plain error nor an exit status of 5 counts as a denial.
    const Case cases[] = {
        {"windows access denied", windows(5), true},
        {"path error over code 5", pathError("open", "x", windows(5)), true},
        {"link error over code 5", linkError("rename", "a", "b", windows(5)), true},
        {"syscall error over code 5", syscallError("CreateFile", windows(5)), true},
        {"sharing violation", pathError("open", "x", windows(32)), false},
        {"disk full", pathError("write", "x", windows(112)), false},
        {"generic permission error", permissionError(), true},
        {"path error over generic permission", pathError("mkdir", "x", permissionError()), true},
        {"EACCES", pathError("mkdir", "x", posix(EACCES)), true},
        {"EPERM", pathError("mkdir", "x", posix(EPERM)), true},
        {"ENOSPC", pathError("mkdir", "x", posix(ENOSPC)), false},
        {"two levels deep", pathError("open", "x", pathError("open", "y", windows(5))), false},
        {"plain text mentioning access", plainError("Access is denied."), false},
        {"exit status 5", exitStatusError(5), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isAccessDenied(c.error), c.denied) << c.name;
}

TEST(IsNotFound, UnwrapsOneLevelAndKnowsTheMissingFileCodes) {
    const auto windows = [](uint32_t code) { return systemError(CodeDomain::windows, code, "text"); };
    const auto posix = [](uint32_t code) { return systemError(CodeDomain::posix, code, "text"); };
    struct Case {
        const char* name;
        Error error;
        bool missing;
    };
    // ENOTDIR counts as missing because a parent in the path is not a folder, so nothing can exist
    // below it. EISDIR does not, since something is there. An exit status of 2 stays apart from
    // system code 2.
    const Case cases[] = {
        {"windows file not found", pathError("open", "x", windows(2)), true},
        {"windows path not found", pathError("open", "x", windows(3)), true},
        {"windows access denied", pathError("open", "x", windows(5)), false},
        {"ENOENT", pathError("open", "x", posix(ENOENT)), true},
        {"ENOTDIR", pathError("open", "x", posix(ENOTDIR)), true},
        {"EACCES", pathError("open", "x", posix(EACCES)), false},
        {"EISDIR", pathError("read", "x", posix(EISDIR)), false},
        {"two levels deep", pathError("open", "x", pathError("open", "y", posix(ENOENT))), false},
        {"plain text", plainError("no such file"), false},
        {"exit status 2", exitStatusError(2), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isNotFound(c.error), c.missing) << c.name;
}

}  // namespace
}  // namespace pelluvia

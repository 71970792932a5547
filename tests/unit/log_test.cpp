/*
 * Checks the text of log entries and of the messages for a file or folder that could not be
 * written. Time, error, path style and user name are passed in as values, so the Windows and the
 * POSIX wording are both checked on either system. The error passed in decides between the long
 * message with advice and the short one that only reports it.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "server/log.h"

namespace pelluvia {
namespace {

TEST(LogEntry, TimeLayoutIsZeroPaddedAndEndsWithALineFeed) {
    std::tm when{};
    // std::tm counts years from 1900 and months from 0, so January 2026 is stored as 126 and 0.
    // The one-digit values show the padding: day 5 comes out as 05.
    when.tm_year = 2026 - 1900;
    when.tm_mon = 0;
    when.tm_mday = 5;
    when.tm_hour = 7;
    when.tm_min = 3;
    when.tm_sec = 9;
    EXPECT_EQ(logEntry(when, "Database is up on port 33069"), "[2026-01-05 07:03:09] Database is up on port 33069\n");
    // A message of several lines: only the first line starts with the time.
    EXPECT_EQ(logEntry(when, "mysql_install_db output:\nline one\nline two"),
              "[2026-01-05 07:03:09] mysql_install_db output:\nline one\nline two\n");
}

// Code 5 in the Windows domain brings out the long advice; code 32 on the same file, further down,
// gets only the short message.
const Error accessDenied = pathError("open", "C:\\ProgramData\\PelluviaERP\\my.ini",
                                     systemError(CodeDomain::windows, 5, "Access is denied."));

TEST(WritableFailureMessage, WindowsAdviceIsExact) {
    EXPECT_EQ(writableFailureMessage("write my.ini", "C:\\ProgramData\\PelluviaERP", accessDenied,
                                     PathStyle::windows, ""),
              "Could not write my.ini.\n\nopen C:\\ProgramData\\PelluviaERP\\my.ini: Access is denied.\n\n"
              "This is almost always a Windows permissions problem, not antivirus: normal user accounts don't "
              "have write access to C:\\ProgramData\\PelluviaERP by default. Fix it by opening Command Prompt "
              "AS ADMINISTRATOR (right-click it \xE2\x86\x92 \"Run as administrator\") and running:\n\n"
              "    icacls \"C:\\ProgramData\\PelluviaERP\" /grant *S-1-5-11:(OI)(CI)M /T\n\n"
              "then start Pelluvia Server again. Installer builds from now on set this up automatically, so "
              "reinstalling also fixes it for good.");
}

TEST(WritableFailureMessage, PosixAdviceNamesTheFixCommandAndNoWindowsWords) {
    const Error denied = pathError("mkdir", "/var/lib/PelluviaERP", systemError(CodeDomain::posix, EACCES, "Permission denied"));
    const std::string message =
        writableFailureMessage("create its data folder", "/var/lib/PelluviaERP", denied, PathStyle::posix, "school");
    EXPECT_TRUE(message.starts_with("Could not create its data folder.\n\nmkdir /var/lib/PelluviaERP: Permission denied\n\n"));
    // The folder stands in quotes both times, so a path with spaces stays one shell argument, and
    // the user name passed in becomes the owner given to chown.
    EXPECT_NE(message.find("\n\n    sudo mkdir -p \"/var/lib/PelluviaERP\" && sudo chown -R school \"/var/lib/PelluviaERP\"\n\n"), std::string::npos);
    EXPECT_TRUE(message.ends_with("then start Pelluvia Server again."));
    for (const char* word : {"Windows", "icacls", "Command Prompt", "ADMINISTRATOR"}) {
        EXPECT_EQ(message.find(word), std::string::npos) << word;
    }
}

TEST(WritableFailureMessage, OtherErrorsGetTheShortMessage) {
    const Error sharing = pathError("open", "C:\\ProgramData\\PelluviaERP\\my.ini",
                                    systemError(CodeDomain::windows, 32, "The file is in use."));
    EXPECT_EQ(writableFailureMessage("write my.ini", "C:\\ProgramData\\PelluviaERP", sharing, PathStyle::windows, ""),
              "Could not write my.ini.\n\nopen C:\\ProgramData\\PelluviaERP\\my.ini: The file is in use.");
    // A percent sign in the error text comes out as it is.
    const Error percent = pathError("mkdir", "C:\\100%s", systemError(CodeDomain::windows, 3, "not found %v"));
    // Folder and error text both hold format specifiers: used as a format string, either would
    // lose or change its %s or %v.
    EXPECT_EQ(writableFailureMessage("create its data folder", "C:\\100%s", percent, PathStyle::windows, ""),
              "Could not create its data folder.\n\nmkdir C:\\100%s: not found %v");
}

}  // namespace
}  // namespace pelluvia

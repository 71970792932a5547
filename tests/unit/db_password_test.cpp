/*
 * Checks the database password from its making to its use: random bytes become letters and digits,
 * the password is written into an option file and read back, and a list of accounts becomes the
 * statement that sets it. The file that holds it is then tested on disk, where creation must
 * refuse a name already taken. Who may open that file is checked by access list on Windows and by
 * mode bits and links elsewhere.
 */
#include "server/db_password.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/support/support.h"

#ifdef _WIN32
#include <windows.h>

#include <sddl.h>

#include "common/text.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelluvia {
namespace {

TEST(PasswordFile, TheTextGivesBackItsPassword) {
    const std::string text = passwordFileText("Ab3xYz");
    // Looks for the lines as one run, so other text may stand around them but not between them.
    EXPECT_NE(text.find("[client]\nuser=root\npassword=Ab3xYz\nhost=127.0.0.1\nport=33069\n"), std::string::npos);
    EXPECT_EQ(passwordInFileText(text), std::optional<std::string>("Ab3xYz"));
}

TEST(PasswordFile, PasswordLines) {
    // A carriage return is not part of the password, the last line counts without a line end, a
    // commented line does not count, and an empty password is the same as none.
    const struct {
        std::string text;
        std::optional<std::string> password;
    } cases[] = {
        {"[client]\r\nuser=root\r\npassword=secret\r\n", "secret"},  // edited on Windows
        {"[client]\npassword=last line without an end", "last line without an end"},
        {"# password=not this\n[client]\npassword=this\n", "this"},
        {"[client]\npassword=\n", std::nullopt},
        {"[client]\nuser=root\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(passwordInFileText(c.text), c.password) << c.text;
}

TEST(PasswordCharacters, EveryCharacterEquallyLikelyAndUnevenBytesDropped) {
    std::string every;
    // The counter is an int because an unsigned char would wrap to 0 before reaching 256 and the
    // loop would not end.
    for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
    const std::string out = passwordCharacters(every);
    ASSERT_EQ(out.size(), 248u);  // 248 = 4 * 62; the 8 bytes above would favour some characters
    std::map<char, int> counts;
    for (char c : out) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
        ++counts[c];
    }
    // Taking all 256 bytes modulo 62 would reach every character too, but 256 = 4 * 62 + 8, so
    // eight of them would come five times. The count of exactly four rules that out.
    EXPECT_EQ(counts.size(), 62u);
    for (const auto& [c, count] : counts) EXPECT_EQ(count, 4) << c;
}

TEST(NewRandomPassword, FortyLettersAndDigitsEachTimeDifferent) {
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        const Result<std::string> password = newRandomPassword();
        ASSERT_TRUE(password) << password.error().text;
        EXPECT_EQ(password->size(), 40u);
        for (char c : *password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *password;
        seen.insert(*password);
    }
    // The set drops repeats, so five entries mean five different passwords.
    EXPECT_EQ(seen.size(), 5u);
}

TEST(AccountList, BatchLinesWithEscapes) {
    const std::vector<DatabaseAccount> accounts =
        parseAccountList("root\tlocalhost\n\tlocalhost\r\nroot\t::1\nsch\\\\ool\\tx\t%\nno tab line\n");
    ASSERT_EQ(accounts.size(), 4u);
    EXPECT_EQ(accounts[0].user, "root");
    EXPECT_EQ(accounts[0].host, "localhost");
    EXPECT_EQ(accounts[1].user, "");  // an anonymous account
    EXPECT_EQ(accounts[1].host, "localhost");
    EXPECT_EQ(accounts[2].host, "::1");
    EXPECT_EQ(accounts[3].user, "sch\\ool\tx");
    EXPECT_EQ(accounts[3].host, "%");
}

TEST(SetPasswordStatement, OneStatementEveryNameQuoted) {
    // Without accounts there is no statement at all, since ALTER USER needs at least one.
    EXPECT_EQ(setPasswordStatement({}, "pw"), "");
    EXPECT_EQ(setPasswordStatement({{"root", "localhost"}, {"", "localhost"}, {"o'b\\", "h"}}, "pw"),
              "ALTER USER 'root'@'localhost' IDENTIFIED BY 'pw', ''@'localhost' IDENTIFIED BY 'pw', "
              "'o\\'b\\\\'@'h' IDENTIFIED BY 'pw';\n");
}

TEST(Paths, FilesFolderBesideTheDatabaseFolderByItsOwnRules) {
    // The path style is passed in, so both kinds of path are checked on every platform.
    const LaunchLayout windows = deriveLayout("C:\\P\\pelluvia-launcher.exe", std::nullopt, PathStyle::windows);
    EXPECT_EQ(databaseFilesDir(windows), "C:\\ProgramData\\PelluviaERP\\data\\files");
    const LaunchLayout posix = deriveLayout("/opt/p/pelluvia-launcher", std::string("/var/lib"), PathStyle::posix);
    EXPECT_EQ(databaseFilesDir(posix), "/var/lib/PelluviaERP/data/files");
}

TEST(PrivateFile, CreatedOnceReadBack) {
    test::TempDir dir;
    const std::string path = dir / "database-password.cnf";
    // No value means success here; a value is the error.
    ASSERT_EQ(createPrivateFile(path, "secret\n"), std::nullopt);
    const Result<std::string> text = readPrivateFile(path);
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(*text, "secret\n");
    // A second creation refuses the name and leaves the file as it was.
    EXPECT_TRUE(createPrivateFile(path, "other\n").has_value());
    EXPECT_EQ(test::readFile(path), "secret\n");
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    // The mask keeps the permission bits and the three special bits above them and drops the file
    // type.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
#endif
}

#ifdef _WIN32
// The access list the file is created with, as the system reads it: protected, and full access
// for SYSTEM, Administrators and the account only. Wine takes the list when a file is created but
// does not keep or enforce it (it answers with one made from the Unix mode), so what the file
// really carries, and that Windows keeps everyone else out, only a Windows computer shows.
TEST(PrivateFile, AccessListOnlyForSystemAdministratorsAndTheAccount) {
    // A made-up account will do, because the list is only converted and read, not put on a file.
    const std::string account = "S-1-5-21-1-2-3-1001";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(privateFileSddl(account)).c_str(),
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    // Protected means that no entries are inherited from the folder, which could let others in.
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    // A null list has to be ruled out as well, since Windows takes it as access for everyone.
    ASSERT_TRUE(present && dacl != nullptr);
    std::vector<std::string> allowed;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The header is the same for all kinds of entry, so the kind can be checked before the
        // mask and the account are read in this layout.
        ASSERT_EQ(entry->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(entry->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
        wchar_t* sid = nullptr;
        // SidStart is the first part of the account identifier, which lies inside the entry
        // itself.
        ASSERT_TRUE(ConvertSidToStringSidW(const_cast<DWORD*>(&entry->SidStart), &sid));
        allowed.push_back(narrow(sid));
        LocalFree(sid);
    }
    // The access list lies inside the descriptor, so this must wait until the loop is done.
    LocalFree(descriptor);
    EXPECT_EQ(allowed, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", account}));
}
#else
TEST(PrivateFile, UmaskDoesNotWidenOrNarrowTheMode) {
    test::TempDir dir;
    // Asking for 0600 at creation alone would give 0600 & ~0700 = 0 under this umask, so the mode
    // has to be set in a way the umask does not touch.
    const mode_t before = umask(0700);  // a umask that takes the owner's own rights away
    const MaybeError error = createPrivateFile(dir / "f", "x");
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    umask(before);
    ASSERT_EQ(error, std::nullopt);
    struct stat info {};
    ASSERT_EQ(lstat((dir / "f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A link planted at the name: neither written through nor read through.
TEST(PrivateFile, NeverThroughALink) {
    test::TempDir dir;
    const std::string target = dir / "elsewhere";
    test::writeFile(target, "someone else's\n");
    ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
    EXPECT_TRUE(createPrivateFile(dir / "link", "secret\n").has_value());
    EXPECT_EQ(test::readFile(target), "someone else's\n");
    EXPECT_FALSE(readPrivateFile(dir / "link"));
    // A check that follows links would take this name for free, and creating through it would make
    // the file "missing".
    ASSERT_EQ(symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
    EXPECT_TRUE(createPrivateFile(dir / "dangling", "secret\n").has_value());
    EXPECT_FALSE(test::fileExists(dir / "missing"));
}
#endif

}  // namespace
}  // namespace pelluvia

#include <gtest/gtest.h>

#include "client/places.h"
#include "client/server_address.h"
#include "common/error.h"
#include "common/files.h"
#include "common/paths.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

TEST(NormaliseServerAddress, AcceptedForms) {
    struct Case {
        std::string file;
        std::string address;
    };
    const Case cases[] = {
        {"  192.0.2.10:8080  \n", "192.0.2.10:8080"},
        {"\r\n\t192.0.2.10:8080\r\n", "192.0.2.10:8080"},
        {"http://192.0.2.10/", "192.0.2.10"},
        {"https://192.0.2.10/", "192.0.2.10"},
        {"https://192.0.2.10:8080/", "192.0.2.10:8080"},
        {"HTTP://192.0.2.10", "HTTP://192.0.2.10"},
        {"http://https://192.0.2.10", "192.0.2.10"},
        {"https://http://192.0.2.10", "http://192.0.2.10"},
        {"192.0.2.10//", "192.0.2.10/"},
        {"http:// 192.0.2.10", " 192.0.2.10"},
        {"192.0.2.10\nsecond line", "192.0.2.10\nsecond line"},
        {"\xEF\xBB\xBFhttp://192.0.2.10", "\xEF\xBB\xBFhttp://192.0.2.10"},  // a byte-order mark is no white space
        // Unicode white space at both ends: U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029,
        // U+202F, U+205F, U+3000, vertical tab and form feed.
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\v\f192.0.2.10\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
         "192.0.2.10"},
        // Just outside the list: zero-width space and the zero-width no-break space stay.
        {"\xE2\x80\x8B" "192.0.2.10\xEF\xBB\xBF", "\xE2\x80\x8B" "192.0.2.10\xEF\xBB\xBF"},
        {"\xC2\xA0school-server\xC2\xA0", "school-server"},
    };
    for (const Case& c : cases) {
        Result<std::string> address = normaliseServerAddress(c.file);
        ASSERT_TRUE(address.has_value()) << c.file;
        EXPECT_EQ(*address, c.address) << c.file;
    }
}

// Every character with Unicode's White_Space property goes at either end; the address inside
// stays whole.
TEST(NormaliseServerAddress, TrimsEachWhiteSpaceCharacter) {
    const char* const whiteSpace[] = {
        "\t", "\n", "\v", "\f", "\r", " ",
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    for (const std::string space : whiteSpace) {
        Result<std::string> address = normaliseServerAddress(space + space + "192.0.2.10" + space + "x" + space);
        ASSERT_TRUE(address.has_value()) << space;
        EXPECT_EQ(*address, "192.0.2.10" + space + "x") << "inner white space stays: " << space;
    }
}

// Characters that look blank, or count as space elsewhere, without the White_Space property.
TEST(NormaliseServerAddress, KeepsCharactersJustOutsideWhiteSpace) {
    const char* const notWhiteSpace[] = {
        "\x08",          // backspace
        "\x1C", "\x1F",  // file and unit separators, space to some libraries
        "\xE1\xA0\x8E",  // U+180E Mongolian vowel separator, white space in older Unicode
        "\xE2\x80\x8B",  // U+200B zero-width space
        "\xE2\x81\xA0",  // U+2060 word joiner
        "\xEF\xBB\xBF",  // U+FEFF zero-width no-break space (byte-order mark)
    };
    for (const std::string character : notWhiteSpace) {
        const std::string file = character + "192.0.2.10" + character;
        Result<std::string> address = normaliseServerAddress(" " + file + " ");
        ASSERT_TRUE(address.has_value()) << file;
        EXPECT_EQ(*address, file);
    }
}

TEST(NormaliseServerAddress, NothingLeftIsAnError) {
    for (const char* file : {"", "   \r\n\t ", "/", "http://", "https://", " http:// ", "http:///"}) {
        Result<std::string> address = normaliseServerAddress(file);
        ASSERT_FALSE(address.has_value()) << file;
        EXPECT_EQ(address.error().text, "server-address.txt is empty") << file;
    }
}

TEST(ReadServerAddress, ReadsTheFileBesideTheProgram) {
    test::TempDir dir;
    test::writeFile(dir / "server-address.txt", "https://192.0.2.10:8080/\r\n");
    Result<std::string> address = readServerAddress(dir.path());
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(*address, "192.0.2.10:8080");
}

TEST(ReadServerAddress, MissingFileGivesTheSystemsOpenError) {
    test::TempDir dir;
    Result<std::string> address = readServerAddress(dir.path());
    ASSERT_FALSE(address.has_value());
    const std::string path = joinPath({dir.path(), "server-address.txt"});
    EXPECT_EQ(address.error().text, "open " + path + ": " + address.error().inner->text);
    EXPECT_EQ(address.error().inner->text, systemMessage(address.error().inner->code));
}

// A folder where the file should be: the system's error about that path, unchanged ("open" on
// Windows, which refuses to open a folder as a file; "read" on POSIX, which opens it and then
// refuses to read it).
TEST(ReadServerAddress, UnreadableFileGivesTheSystemsError) {
    test::TempDir dir;
    const std::string path = joinPath({dir.path(), "server-address.txt"});
    ASSERT_FALSE(createDirectories(path).has_value());
    Result<std::string> address = readServerAddress(dir.path());
    ASSERT_FALSE(address.has_value());
    ASSERT_TRUE(address.error().inner);
    const std::string operation = nativePathStyle == PathStyle::windows ? "open" : "read";
    EXPECT_EQ(address.error().text, operation + " " + path + ": " + systemMessage(address.error().inner->code));
}

// The installed Linux client has nothing beside its program and reads the package's file; a file
// beside the program wins, and one that is there but broken is reported rather than passed over.
TEST(ReadServerAddressFrom, TakesTheFirstFolderThatHoldsTheFile) {
    test::TempDir beside;
    test::TempDir system;
    test::writeFile(system / "server-address.txt", "192.0.2.20:8080\n");
    const std::vector<std::string> folders = {beside.path(), system.path()};

    Result<std::string> address = readServerAddressFrom(folders);
    ASSERT_TRUE(address.has_value()) << address.error().text;
    EXPECT_EQ(*address, "192.0.2.20:8080");

    test::writeFile(beside / "server-address.txt", "http://192.0.2.10/");
    address = readServerAddressFrom(folders);
    ASSERT_TRUE(address.has_value()) << address.error().text;
    EXPECT_EQ(*address, "192.0.2.10");

    test::writeFile(beside / "server-address.txt", " \n");
    address = readServerAddressFrom(folders);
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().text, "server-address.txt is empty");
}

TEST(ReadServerAddressFrom, NoFileAnywhereNamesTheLastPlace) {
    test::TempDir beside;
    test::TempDir system;
    Result<std::string> address = readServerAddressFrom({beside.path(), system / "missing folder"});
    ASSERT_FALSE(address.has_value());
    const std::string path = joinPath({system / "missing folder", "server-address.txt"});
    EXPECT_EQ(address.error().text, "open " + path + ": " + address.error().inner->text);
}

TEST(BrowserDataDirFor, BesideTheProgramOnlyWhenItIsTheUsersOwn) {
    struct Case {
        const char* name;
        bool own;
        std::optional<std::string> xdgDataHome;
        std::string home;
        std::string folder;
    };
    const Case cases[] = {
        {"own folder", true, "/home/ann/data", "/home/ann", "/opt/client/WebView2"},
        {"system folder", false, std::nullopt, "/home/ann", "/home/ann/.local/share/pelluvia-client"},
        {"XDG_DATA_HOME set", false, "/home/ann/data/", "/home/ann", "/home/ann/data/pelluvia-client"},
        {"XDG_DATA_HOME empty", false, "", "/home/ann", "/home/ann/.local/share/pelluvia-client"},
        {"XDG_DATA_HOME relative", false, "data", "/home/ann", "/home/ann/.local/share/pelluvia-client"},
        {"no home at all", false, std::nullopt, "", "/opt/client/WebView2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(browserDataDirFor("/opt/client", c.own, c.xdgDataHome, c.home), c.folder) << c.name;
    }
}

}  // namespace
}  // namespace pelluvia

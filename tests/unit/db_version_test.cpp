/*
 * Checks that an engine version is read from stored records and from "--version" output, and that
 * two versions are compared by major and minor number. The comparison test makes its inputs with
 * the parser, so a parsing fault can show up there too. No version and no record are both
 * expressed as an empty optional.
 */
#include <gtest/gtest.h>

#include "server/db_version.h"

namespace pelluvia {
namespace {

TEST(ParseEngineVersion, RecordsAndVersionLinesOfTheEngines) {
    struct Case {
        std::string_view text;
        unsigned major, minor;
        // The whole word the version stands in, suffix included, though a comma after it is left
        // off.
        std::string_view word;
    };
    // The record with NULs at its end gives its length of 14 + 3 = 17, since a view made from the
    // bare literal would stop at the first NUL. The first word that starts with number, dot,
    // number wins, so "64-bit" and "x86_64" are passed over and "client 15.2" comes too late.
    const Case cases[] = {
        // Folder records, as the install and upgrade tools write them.
        {"10.11.19-MariaDB", 10, 11, "10.11.19-MariaDB"},
        {"10.11.19-MariaDB\n", 10, 11, "10.11.19-MariaDB"},
        {std::string_view("11.8.2-MariaDB\0\0\0", 17), 11, 8, "11.8.2-MariaDB"},
        {"  10.6.12-MariaDB-0+deb12u1 \r\n", 10, 6, "10.6.12-MariaDB-0+deb12u1"},
        {"8.0.36", 8, 0, "8.0.36"},
        {"10.11", 10, 11, "10.11"},
        // "--version" lines of the server.
        {"mysqld.exe  Ver 10.11.6-MariaDB for Win64 on AMD64 (mariadb.org binary distribution)\r\n", 10, 11,
         "10.11.6-MariaDB"},
        {"mariadbd  Ver 10.11.19-MariaDB-0+deb12u1 for debian-linux-gnu on x86_64 (Debian 12)\n", 10, 11,
         "10.11.19-MariaDB-0+deb12u1"},
        {"mysqld  Ver 5.7.44 for Win64 on x86_64 (MySQL Community Server (GPL))", 5, 7, "5.7.44"},
        {"mariadbd from 11.8.2-MariaDB, client 15.2 for Linux (x86_64)", 11, 8, "11.8.2-MariaDB"},
        // Numbers that are no version come before the version and are passed over.
        {"mysqld 64-bit Ver 9.1.0", 9, 1, "9.1.0"},
        {"x86_64 Ver 12.3.4", 12, 3, "12.3.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const std::optional<EngineVersion> version = parseEngineVersion(c.text);
        ASSERT_TRUE(version.has_value());
        EXPECT_EQ(version->major, c.major);
        EXPECT_EQ(version->minor, c.minor);
        EXPECT_EQ(version->text, c.word);
    }
}

TEST(ParseEngineVersion, TextsWithoutAVersion) {
    // Both numbers are needed, and the word has to start with a digit, which rules out "v10.11.6".
    // 99999999999 is beyond a 32-bit unsigned number and is rejected, not cut down.
    for (std::string_view text : {"", "   \n", "MariaDB", "10", "10.", "10.x", ".11.2", "Ver", "v10.11.6",
                                  "mysqld: unknown option '--version'", "99999999999.1"}) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(parseEngineVersion(text).has_value());
    }
}

TEST(CompareEngineVersions, ByMajorAndMinorOnly) {
    struct Case {
        // No value stands for a data folder without a record, which counts as older than any
        // engine in the table.
        std::optional<std::string_view> record;
        std::string_view engine;
        // Says how the engine stands to the record, not the other way round.
        VersionVerdict verdict;
    };
    const Case cases[] = {
        {"10.11.6-MariaDB", "10.11.6-MariaDB", VersionVerdict::same},
        {"10.11.6-MariaDB", "10.11.19-MariaDB", VersionVerdict::same},   // a newer patch release
        {"10.11.19-MariaDB", "10.11.6-MariaDB", VersionVerdict::same},   // an older patch release
        {"10.6.12-MariaDB", "10.11.6-MariaDB", VersionVerdict::engineNewer},
        {"10.11.6-MariaDB", "11.8.2-MariaDB", VersionVerdict::engineNewer},
        {"10.9.8-MariaDB", "10.10.1-MariaDB", VersionVerdict::engineNewer},  // 10 above 9, not "1" below "9"
        {std::nullopt, "10.11.6-MariaDB", VersionVerdict::engineNewer},
        {"11.8.2-MariaDB", "10.11.6-MariaDB", VersionVerdict::engineOlder},
        {"10.11.6-MariaDB", "10.6.12-MariaDB", VersionVerdict::engineOlder},
        {"10.10.1-MariaDB", "10.9.8-MariaDB", VersionVerdict::engineOlder},
        {"11.0.1-MariaDB", "10.11.6-MariaDB", VersionVerdict::engineOlder},  // major before minor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.record.value_or("(no record)")) + " / " + std::string(c.engine));
        std::optional<EngineVersion> record;
        // A record that failed to parse would pass for a missing one and give engineNewer, so the
        // table must hold readable records.
        if (c.record) record = parseEngineVersion(*c.record);
        const std::optional<EngineVersion> engine = parseEngineVersion(c.engine);
        ASSERT_TRUE(engine.has_value());
        EXPECT_EQ(compareEngineVersions(record, *engine), c.verdict);
    }
}

}  // namespace
}  // namespace pelluvia

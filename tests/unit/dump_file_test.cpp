/*
 * Checks how a database dump is scanned, packed and read back, and how the dump command is built.
 * DumpScanner takes text in pieces and keeps the last line, the created databases and the size;
 * compressDump and readCompressedDump report on whole files, so both directions are held against
 * one known text. The refusal test spoils a good gzip file, then offers plain text. The query
 * tests need neither server nor files.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "backup/backup.h"
#include "backup/dump_file.h"
#include "common/files.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

// The end of a dump as the dump tool writes it.
const std::string completedDump =
    "-- Dump of the school\n"
    "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `quorlane_erp` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;\n"
    "USE `quorlane_erp`;\n"
    "INSERT INTO `notices` VALUES (1,'CREATE DATABASE `not_this_one`');\n"
    "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `odd``name` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;\n"
    "-- Dump completed on 2026-12-17 14:00:00\n";

TEST(DumpScanner, FindsLastLineAndCreatedDatabasesAcrossPieces) {
    // Pieces of every size from 1 byte, so that each line is cut at every place once.
    for (size_t pieceSize : {size_t(1), size_t(2), size_t(7), size_t(64), completedDump.size()}) {
        DumpScanner scanner;
        // substr stops at the end of the text, so the last piece may be shorter than pieceSize.
        for (size_t at = 0; at < completedDump.size(); at += pieceSize) scanner.add(std::string_view(completedDump).substr(at, pieceSize));
        EXPECT_EQ(scanner.lastLine(), "-- Dump completed on 2026-12-17 14:00:00") << pieceSize;
        // The CREATE DATABASE inside the notices row is data in the middle of a line and must not
        // count. The doubled backtick in the second name is an escape for a single one.
        EXPECT_EQ(scanner.databases(), (std::vector<std::string>{"quorlane_erp", "odd`name"})) << pieceSize;
        EXPECT_EQ(scanner.size(), completedDump.size());
    }
}

TEST(DumpScanner, LastLineOfDumpsThatStopped) {
    struct Case {
        std::string text;
        std::string lastLine;
        bool completed;
    };
    // The last line loses its LF or CRLF, and counts even without a line end. Completion is judged
    // by its opening words, so a bare "-- Dump completed" passes, while a completion line followed
    // by another INSERT does not.
    const Case cases[] = {
        {completedDump, "-- Dump completed on 2026-12-17 14:00:00", true},
        {"-- Dump completed on 2026-12-17 14:00:00\r\n", "-- Dump completed on 2026-12-17 14:00:00", true},
        {"INSERT INTO `t` VALUES (1);\n-- Dump completed", "-- Dump completed", true},
        {"-- Dump completed on 2026-12-17\nINSERT INTO `t` VALUES (1),", "INSERT INTO `t` VALUES (1),", false},
        {"", "", false},
        {std::string(100000, 'x') + "\n-- Dump completed on now\n", "-- Dump completed on now", true},
    };
    for (const Case& c : cases) {
        DumpScanner scanner;
        scanner.add(c.text);
        EXPECT_EQ(scanner.lastLine(), c.lastLine);
        EXPECT_EQ(isCompletedDumpLine(scanner.lastLine()), c.completed) << c.lastLine;
    }
}

TEST(DumpFile, CompressedIsGzipAndReadsBackWhole) {
    test::TempDir dir;
    std::string dump;
    for (int i = 0; i < 200000; ++i) dump += "INSERT INTO `t` VALUES (" + std::to_string(i) + ",'row');\n";
    // Cutting the sample's own completion line keeps its two databases at the front and leaves one
    // completion line, at the very end.
    dump = completedDump.substr(0, completedDump.rfind("-- Dump completed")) + dump + "-- Dump completed on now\n";
    test::writeFile(dir / "dump.sql", dump);

    const Result<DumpSummary> compressed = compressDump(dir / "dump.sql", dir / "dump.sql.gz");
    ASSERT_TRUE(compressed) << compressed.error().text;
    EXPECT_EQ(compressed->plainSize, dump.size());
    EXPECT_EQ(compressed->lastLine, "-- Dump completed on now");
    const std::string gz = test::readFile(dir / "dump.sql.gz");
    EXPECT_EQ(compressed->compressedSize, gz.size());
    ASSERT_GE(gz.size(), 2u);
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");  // the gzip magic, which gunzip and 7-Zip open
    EXPECT_LT(gz.size(), dump.size() / 5);

    // zlib's own gzip reader agrees with ours.
    gzFile file = gzopen((dir / "dump.sql.gz").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Ten spare bytes let gzread return more than the dump holds, so surplus output fails the
    // comparison too.
    std::string viaZlib(dump.size() + 10, '\0');
    const int got = gzread(file, viaZlib.data(), static_cast<unsigned>(viaZlib.size()));
    gzclose(file);
    // gzread returns -1 on failure; without max that would become a huge length and compare the
    // zero-filled buffer.
    EXPECT_EQ(viaZlib.substr(0, static_cast<size_t>(std::max(got, 0))), dump);

    Result<File> plain = createForWriting(dir / "plain.sql");
    ASSERT_TRUE(plain);
    // The plain file is still open when it is read below, so its bytes must have reached it by the
    // time this call returns.
    const Result<DumpSummary> read = readCompressedDump(dir / "dump.sql.gz", &*plain);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->lastLine, "-- Dump completed on now");
    EXPECT_EQ(read->databases, (std::vector<std::string>{"quorlane_erp", "odd`name"}));
    EXPECT_EQ(test::readFile(dir / "plain.sql"), dump);
}

TEST(DumpFile, CutOffOrDamagedFilesAreRefused) {
    test::TempDir dir;
    std::string dump;
    // The remainder scatters the values: rows 0, 1 and 13 hold 0, 7919 and 2944.
    for (int i = 0; i < 50000; ++i) dump += "INSERT INTO `t` VALUES (" + std::to_string(i * 7919 % 100003) + ");\n";
    dump += "-- Dump completed on now\n";
    test::writeFile(dir / "dump.sql", dump);
    ASSERT_TRUE(compressDump(dir / "dump.sql", dir / "whole.gz"));
    const std::string whole = test::readFile(dir / "whole.gz");

    test::writeFile(dir / "cut.gz", whole.substr(0, whole.size() / 2));
    const Result<DumpSummary> cut = readCompressedDump(dir / "cut.gz");
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().text.find("incomplete"), std::string::npos) << cut.error().text;

    // A gzip file ends in a checksum and a length of 4 bytes each. Only the length goes here, so
    // the packed data is whole and the trailer alone gives the cut away.
    test::writeFile(dir / "no-trailer.gz", whole.substr(0, whole.size() - 4));
    EXPECT_FALSE(readCompressedDump(dir / "no-trailer.gz"));

    std::string damaged = whole;
    // Four bits flip and the file size stays the same, so the length of the file cannot reveal
    // this damage.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    test::writeFile(dir / "damaged.gz", damaged);
    EXPECT_FALSE(readCompressedDump(dir / "damaged.gz"));

    test::writeFile(dir / "plain.gz", dump);
    const Result<DumpSummary> notGzip = readCompressedDump(dir / "plain.gz");
    ASSERT_FALSE(notGzip);
    EXPECT_NE(notGzip.error().text.find("damaged"), std::string::npos) << notGzip.error().text;
}

TEST(BackupQuery, DatabaseListFromBatchOutput) {
    // A real tab separates the fields, while a backslash and a t inside a name stand for a tab in
    // that name.
    const DatabaseList innodb = parseDatabaseList("quorlane_erp\t0\r\nodd\\tname\t0\r\n");
    EXPECT_EQ(innodb.names, (std::vector<std::string>{"quorlane_erp", "odd\tname"}));
    EXPECT_TRUE(innodb.allInnoDB);
    // One nonzero second field, the 2 of b, clears allInnoDB for the whole list.
    const DatabaseList mixed = parseDatabaseList("a\t0\nb\t2\n");
    EXPECT_EQ(mixed.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(mixed.allInnoDB);
    EXPECT_TRUE(parseDatabaseList("").names.empty());
    for (const char* systemDatabase : {"'mysql'", "'information_schema'", "'performance_schema'", "'sys'"}) {
        EXPECT_NE(databaseListQuery().find(systemDatabase), std::string::npos) << systemDatabase;
    }
}

TEST(BackupQuery, DumpArguments) {
    // The names come last because mysqldump takes what follows --databases as databases.
    EXPECT_EQ(dumpArguments(DatabaseList{{"quorlane_erp", "other"}, true}, "/d/.x.dump.partial"),
              (std::vector<std::string>{"-h127.0.0.1", "-P33069", "-uroot", "--single-transaction", "--routines",
                                        "--events", "--triggers", "--hex-blob", "--default-character-set=utf8mb4",
                                        "--result-file=/d/.x.dump.partial", "--databases", "quorlane_erp", "other"}));
    // Position 3 held --single-transaction above. That snapshot covers only transactional tables,
    // so a list that is not all InnoDB gets a lock instead.
    const std::vector<std::string> locking = dumpArguments(DatabaseList{{"a"}, false}, "r");
    EXPECT_EQ(locking[3], "--lock-all-tables");
}

}  // namespace
}  // namespace pelluvia

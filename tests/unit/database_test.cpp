/*
 * Checks the database server's option file as one whole text, so the order of its lines counts
 * too.
 */
#include <gtest/gtest.h>

#include "server/database.h"

namespace pelluvia {
namespace {

TEST(IniContent, SixLinesWithEveryBackslashOfThePathsDoubled) {
    const LaunchLayout layout =
        deriveLayout("C:\\Program Files\\Pelluvia Server\\pelluvia-launcher.exe", std::nullopt, PathStyle::windows);
    // Option files read a backslash as the start of an escape, so a single one in a path could
    // become another character.
    EXPECT_EQ(iniContent(layout),
              "[mysqld]\n"
              "basedir=C:\\\\Program Files\\\\Pelluvia Server\\\\runtime\\\\mysql\n"
              "datadir=C:\\\\ProgramData\\\\PelluviaERP\\\\data\\\\mysql\n"
              "port=33069\n"
              "bind-address=127.0.0.1\n"
              "secure_file_priv=C:\\\\ProgramData\\\\PelluviaERP\\\\data\\\\files\n");
}

TEST(IniContent, NothingElseInThePathsChanges) {
    const LaunchLayout layout =
        deriveLayout("/opt/Pelluvia Server/pelluvia-launcher", std::string("/srv/100% data"), PathStyle::posix);
    // Blanks and the percent sign stay as they are, without quotes.
    EXPECT_EQ(iniContent(layout),
              "[mysqld]\nbasedir=/opt/Pelluvia Server/runtime/mysql\ndatadir=/srv/100% data/PelluviaERP/data/mysql\n"
              "port=33069\nbind-address=127.0.0.1\nsecure_file_priv=/srv/100% data/PelluviaERP/data/files\n");
}

}  // namespace
}  // namespace pelluvia

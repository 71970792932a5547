/*
 * Checks how every path the server uses is worked out from the launcher's own path and the program
 * data folder. deriveLayout works on text alone and is told the path style, so Windows paths can
 * be checked on Linux and the other way round. Programs and the application lie below the
 * launcher's folder, while whatever is written at run time lies below the data root.
 */
#include <gtest/gtest.h>

#include "server/layout.h"

namespace pelluvia {
namespace {

TEST(DeriveLayout, WindowsPathsFromTheExecutableAndProgramData) {
    const LaunchLayout layout = deriveLayout("C:\\Program Files\\Pelluvia Server\\pelluvia-launcher.exe",
                                             std::string("C:\\ProgramData"), PathStyle::windows);
    // The install folder is the launcher's path without its file name. Its space must come through
    // unquoted and unescaped in each path built on it.
    const std::string install = "C:\\Program Files\\Pelluvia Server";
    EXPECT_EQ(layout.installDir, install);
    EXPECT_EQ(layout.programData, "C:\\ProgramData");
    // The data root is the program data folder plus PelluviaERP, and the configuration, logs,
    // backups and database files hang from it. Moving it would part an installation from its
    // existing data.
    EXPECT_EQ(layout.dataRoot, "C:\\ProgramData\\PelluviaERP");
    EXPECT_EQ(layout.dbDataDir, "C:\\ProgramData\\PelluviaERP\\data\\mysql");
    EXPECT_EQ(layout.logsDir, "C:\\ProgramData\\PelluviaERP\\logs");
    EXPECT_EQ(layout.launcherLog, "C:\\ProgramData\\PelluviaERP\\logs\\launcher.log");
    EXPECT_EQ(layout.mysqldPath, install + "\\runtime\\mysql\\bin\\mysqld.exe");
    EXPECT_EQ(layout.mysqlPath, install + "\\runtime\\mysql\\bin\\mysql.exe");
    EXPECT_EQ(layout.mysqladminPath, install + "\\runtime\\mysql\\bin\\mysqladmin.exe");
    EXPECT_EQ(layout.installDbPath, install + "\\runtime\\mysql\\bin\\mysql_install_db.exe");
    EXPECT_EQ(layout.mysqlUpgradePath, install + "\\runtime\\mysql\\bin\\mysql_upgrade.exe");
    EXPECT_EQ(layout.mysqlBaseDir, install + "\\runtime\\mysql");
    EXPECT_EQ(layout.phpPath, install + "\\runtime\\php\\php.exe");
    EXPECT_EQ(layout.appDir, install + "\\app");
    EXPECT_EQ(layout.myIni, "C:\\ProgramData\\PelluviaERP\\my.ini");
    EXPECT_EQ(layout.mysqldLog, "C:\\ProgramData\\PelluviaERP\\logs\\mysqld.log");
    EXPECT_EQ(layout.phpLog, "C:\\ProgramData\\PelluviaERP\\logs\\php.log");
    EXPECT_EQ(layout.mysqldumpPath, install + "\\runtime\\mysql\\bin\\mysqldump.exe");
    EXPECT_EQ(layout.mysqlUpgradePath, install + "\\runtime\\mysql\\bin\\mysql_upgrade.exe");
    EXPECT_EQ(layout.backupsDir, "C:\\ProgramData\\PelluviaERP\\backups");
    EXPECT_EQ(layout.backupFolderFile, "C:\\ProgramData\\PelluviaERP\\backup-folder.txt");
    EXPECT_EQ(layout.apacheDir, install + "\\runtime\\apache");
    EXPECT_EQ(layout.httpdPath, install + "\\runtime\\apache\\bin\\httpd.exe");
    EXPECT_EQ(layout.phpApacheModule, install + "\\runtime\\php\\php8apache2_4.dll");
    EXPECT_EQ(layout.httpdConf, "C:\\ProgramData\\PelluviaERP\\httpd.conf");
    EXPECT_EQ(layout.webServerDir, "C:\\ProgramData\\PelluviaERP\\web-server");
    EXPECT_EQ(layout.apacheErrorLog, "C:\\ProgramData\\PelluviaERP\\logs\\apache-error.log");
    EXPECT_EQ(layout.apacheAccessLog, "C:\\ProgramData\\PelluviaERP\\logs\\apache-access.log");
}

TEST(DeriveLayout, ProgramDataVariants) {
    struct Case {
        std::optional<std::string> programData;
        PathStyle style;
        std::string dataRoot;
    };
    // An unset and an empty program data folder both fall back to the default of the style. A
    // separator at the end is not doubled, so "D:\Data\" gives "D:\Data\PelluviaERP", and in the
    // Windows style forward slashes become backslashes, so "D:/Data" gives the same root.
    const Case cases[] = {
        {std::nullopt, PathStyle::windows, "C:\\ProgramData\\PelluviaERP"},
        {std::string(""), PathStyle::windows, "C:\\ProgramData\\PelluviaERP"},
        {std::string("D:\\Data\\"), PathStyle::windows, "D:\\Data\\PelluviaERP"},
        {std::string("D:/Data"), PathStyle::windows, "D:\\Data\\PelluviaERP"},
        {std::nullopt, PathStyle::posix, "/var/lib/PelluviaERP"},
        {std::string(""), PathStyle::posix, "/var/lib/PelluviaERP"},
        {std::string("/srv/data/"), PathStyle::posix, "/srv/data/PelluviaERP"},
    };
    for (const Case& c : cases) {
        // The launcher path has to be in the same style as the case; only dataRoot is compared,
        // which does not depend on it.
        const std::string exe = c.style == PathStyle::windows ? "C:\\P\\pelluvia-launcher.exe" : "/opt/p/pelluvia-launcher";
        EXPECT_EQ(deriveLayout(exe, c.programData, c.style).dataRoot, c.dataRoot)
            << (c.programData ? *c.programData : "(unset)");
    }
}

TEST(DeriveLayout, PosixProgramsHaveNoExtension) {
    // Besides dropping ".exe", the posix style changes the name of the PHP module for Apache:
    // libphp.so in place of php8apache2_4.dll. The folders below runtime are the same in both
    // styles.
    const LaunchLayout layout = deriveLayout("/opt/pelluvia/pelluvia-launcher", std::nullopt, PathStyle::posix);
    EXPECT_EQ(layout.installDir, "/opt/pelluvia");
    EXPECT_EQ(layout.mysqldPath, "/opt/pelluvia/runtime/mysql/bin/mysqld");
    EXPECT_EQ(layout.installDbPath, "/opt/pelluvia/runtime/mysql/bin/mysql_install_db");
    EXPECT_EQ(layout.mysqlUpgradePath, "/opt/pelluvia/runtime/mysql/bin/mysql_upgrade");
    EXPECT_EQ(layout.phpPath, "/opt/pelluvia/runtime/php/php");
    EXPECT_EQ(layout.httpdPath, "/opt/pelluvia/runtime/apache/bin/httpd");
    EXPECT_EQ(layout.phpApacheModule, "/opt/pelluvia/runtime/php/libphp.so");
}

}  // namespace
}  // namespace pelluvia

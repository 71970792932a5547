/*
 * Turns the executable's path and the ProgramData value into the paths the launcher works with.
 * Programs come from the install folder, while the database, configuration, logs and backups share
 * one data root. The first-run check then asks the disk about a folder of a finished layout.
 */
#include "server/layout.h"

#include "common/files.h"

namespace pelluvia {

std::string defaultProgramData(PathStyle style) {
    return style == PathStyle::windows ? "C:\\ProgramData" : "/var/lib";
}

LaunchLayout deriveLayout(std::string_view exePath, const std::optional<std::string>& programData,
                          PathStyle style) {
    // Programs of the runtime carry ".exe" on Windows and no extension elsewhere.
    const std::string exe = style == PathStyle::windows ? ".exe" : "";
    // Binds the caller's style, so a layout for the other platform's rules gets no native joins.
    const auto join = [style](std::initializer_list<std::string_view> parts) { return joinPath(parts, style); };

    LaunchLayout layout;
    layout.installDir = parentPath(exePath, style);
    // An empty value counts as unset: by POSIX rules both give /var/lib, and the database folder
    // becomes /var/lib/PelluviaERP/data/mysql.
    layout.programData = programData && !programData->empty() ? *programData : defaultProgramData(style);
    layout.dataRoot = join({layout.programData, "PelluviaERP"});
    layout.dbDataDir = join({layout.dataRoot, "data", "mysql"});
    // Must be set before the log paths below, which are built from it.
    layout.logsDir = join({layout.dataRoot, "logs"});
    layout.launcherLog = join({layout.logsDir, "launcher.log"});

    const std::string& install = layout.installDir;
    layout.mysqldPath = join({install, "runtime", "mysql", "bin", "mysqld" + exe});
    layout.mysqlPath = join({install, "runtime", "mysql", "bin", "mysql" + exe});
    layout.mysqladminPath = join({install, "runtime", "mysql", "bin", "mysqladmin" + exe});
    layout.installDbPath = join({install, "runtime", "mysql", "bin", "mysql_install_db" + exe});
    layout.mysqldumpPath = join({install, "runtime", "mysql", "bin", "mysqldump" + exe});
    layout.mysqlUpgradePath = join({install, "runtime", "mysql", "bin", "mysql_upgrade" + exe});
    layout.mysqlBaseDir = join({install, "runtime", "mysql"});
    layout.phpPath = join({install, "runtime", "php", "php" + exe});
    layout.apacheDir = join({install, "runtime", "apache"});
    layout.httpdPath = join({install, "runtime", "apache", "bin", "httpd" + exe});
    layout.phpApacheModule = join({install, "runtime", "php",
                                   style == PathStyle::windows ? "php8apache2_4.dll" : "libphp.so"});
    layout.appDir = join({install, "app"});
    // classifyHolder looks for this path after "--defaults-file=", so a changed location leaves a
    // server started with the old one unrecognised.
    layout.myIni = join({layout.dataRoot, "my.ini"});
    layout.mysqldLog = join({layout.logsDir, "mysqld.log"});
    layout.phpLog = join({layout.logsDir, "php.log"});
    layout.httpdConf = join({layout.dataRoot, "httpd.conf"});
    layout.webServerDir = join({layout.dataRoot, "web-server"});
    layout.httpdPidFile = join({layout.webServerDir, "httpd.pid"});
    layout.apacheErrorLog = join({layout.logsDir, "apache-error.log"});
    layout.apacheAccessLog = join({layout.logsDir, "apache-access.log"});
    layout.backupsDir = join({layout.dataRoot, "backups"});
    layout.backupFolderFile = join({layout.dataRoot, "backup-folder.txt"});
    // clientPort is not set here and keeps its default, dbPort.
    return layout;
}

bool isFirstRun(const LaunchLayout& layout) {
    // Tests data/mysql/mysql, not dbDataDir itself, so a data folder that exists but is still
    // empty counts as a first run.
    return !dirExists(joinPath({layout.dbDataDir, "mysql"}));
}

}  // namespace pelluvia

// Everything the launcher derives at start from its executable's folder and ProgramData.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/paths.h"

namespace pelluvia {

struct LaunchLayout {
    std::string installDir;
    std::string programData;
    std::string dataRoot;
    std::string dbDataDir;
    std::string logsDir;
    std::string launcherLog;
    std::string mysqldPath;
    std::string mysqlPath;
    std::string mysqladminPath;
    std::string installDbPath;
    std::string mysqldumpPath;
    std::string mysqlUpgradePath;
    std::string mysqlBaseDir;
    std::string phpPath;
    // Apache with PHP as its module, used whenever the runtime holds httpdPath: its server root
    // runtime/apache, its program runtime/apache/bin/httpd(.exe), and PHP's module for it
    // (Windows: runtime\php\php8apache2_4.dll of the thread-safe PHP; elsewhere
    // runtime/php/libphp.so, the adapter's link to the system's module).
    std::string apacheDir;
    std::string httpdPath;
    std::string phpApacheModule;
    std::string appDir;
    std::string myIni;
    std::string mysqldLog;
    std::string phpLog;
    // Apache's configuration, written at every start, its folder for the pid file and PHP's
    // settings for the web, and its two logs.
    std::string httpdConf;       // dataRoot joined with "httpd.conf"
    std::string webServerDir;    // dataRoot joined with "web-server"
    std::string httpdPidFile;    // webServerDir joined with "httpd.pid"
    std::string apacheErrorLog;  // logsDir joined with "apache-error.log"
    std::string apacheAccessLog; // logsDir joined with "apache-access.log"
    std::string backupsDir;        // dataRoot joined with "backups"
    std::string backupFolderFile;  // dataRoot joined with "backup-folder.txt": where backups are copied
    // The port the client programs (backups, restores) reach the database server on: dbPort, or
    // that of a database server a backup command started for itself.
    std::string clientPort = std::string(dbPort);

    // Fixed values, the same on every computer.
    static constexpr std::string_view dbHost = "127.0.0.1";
    static constexpr std::string_view dbPort = "33069";
    static constexpr std::string_view dbName = "quorlane_erp";
    static constexpr std::string_view dbUser = "root";
    static constexpr std::string_view webPort = "8080";
    static constexpr std::string_view appURL = "http://localhost:8080/";
    static constexpr std::string_view setupURL = "http://localhost:8080/install/";
};

// "C:\ProgramData" on Windows, "/var/lib" on POSIX: where data lives when ProgramData is unset.
std::string defaultProgramData(PathStyle style = nativePathStyle);

// Fills the layout from the executable's full path and the value of ProgramData (nothing when
// unset). Program files carry ".exe" by Windows rules and no extension by POSIX rules.
LaunchLayout deriveLayout(std::string_view exePath, const std::optional<std::string>& programData,
                          PathStyle style = nativePathStyle);

// True when the database's system folder (dbDataDir joined with "mysql") is not a folder yet.
bool isFirstRun(const LaunchLayout& layout);

}  // namespace pelluvia

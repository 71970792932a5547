/*
 * Compares the generated Apache configuration and PHP settings with complete expected texts, so a
 * changed directive, a moved line or a lost line feed fails a test. deriveLayout turns a launcher
 * path and an optional data folder into a layout, and apacheConfigContent writes the file from it;
 * both must get the same PathStyle. The constants and serving() hold the text common to Windows
 * and POSIX, and the two large tests put their platform's own lines between them. Path quoting and
 * the PHP settings have smaller tests of their own.
 */
#include <gtest/gtest.h>

#include "server/apache_config.h"
#include "server/layout.h"

namespace pelluvia {
namespace {

// The parts of httpd.conf that do not depend on the platform, between the paths.
const std::string limits =
    "GracefulShutdownTimeout 5\n"
    "\n"
    "Timeout 60\n"
    "KeepAlive On\n"
    "KeepAliveTimeout 5\n"
    "MaxKeepAliveRequests 100\n"
    "RequestReadTimeout header=20-40,MinRate=500 body=20,MinRate=500\n"
    "LimitRequestBody 67108864\n"
    "ServerTokens Prod\n"
    "ServerSignature Off\n"
    "TraceEnable Off\n"
    "HostnameLookups Off\n"
    "\n";

// In the expected files this block stands between the platform's own first LoadModule line
// (log_config on Windows, mpm_prefork on POSIX) and the one for PHP. The order counts, because the
// whole text is compared.
const std::string modules =
    "LoadModule access_compat_module modules/mod_access_compat.so\n"
    "LoadModule alias_module modules/mod_alias.so\n"
    "LoadModule auth_basic_module modules/mod_auth_basic.so\n"
    "LoadModule authn_core_module modules/mod_authn_core.so\n"
    "LoadModule authn_file_module modules/mod_authn_file.so\n"
    "LoadModule authz_core_module modules/mod_authz_core.so\n"
    "LoadModule authz_groupfile_module modules/mod_authz_groupfile.so\n"
    "LoadModule authz_host_module modules/mod_authz_host.so\n"
    "LoadModule authz_user_module modules/mod_authz_user.so\n"
    "LoadModule dir_module modules/mod_dir.so\n"
    "LoadModule env_module modules/mod_env.so\n"
    "LoadModule expires_module modules/mod_expires.so\n"
    "LoadModule headers_module modules/mod_headers.so\n"
    "LoadModule mime_module modules/mod_mime.so\n"
    "LoadModule reqtimeout_module modules/mod_reqtimeout.so\n"
    "LoadModule rewrite_module modules/mod_rewrite.so\n"
    "LoadModule setenvif_module modules/mod_setenvif.so\n";

// The part that serves `app`, which is put between quotes as it is and so must already have
// forward slashes and no quotes. Apache applies the shorter Directory path first, so the
// application's grant overrides the denial for "/". LocationMatch is applied after the Directory
// sections and .htaccess files, which keeps dot names denied: "/.git/config" and
// "/.well-known-old" match, "/.well-known/x" does not. The post_max_size of 64M is 64 * 1024 *
// 1024 = 67108864 bytes, the same number as LimitRequestBody in `limits`.
std::string serving(const std::string& app) {
    return "TypesConfig conf/mime.types\n"
           "DocumentRoot \"" + app + "\"\n"
           "DirectoryIndex index.php index.html\n"
           "<FilesMatch \"\\.php$\">\n"
           "    SetHandler application/x-httpd-php\n"
           "</FilesMatch>\n"
           "PassEnv QUORLANE_DB_HOST QUORLANE_DB_NAME QUORLANE_DB_USER QUORLANE_DB_PASS\n"
           "\n"
           "<Directory />\n"
           "    Options None\n"
           "    AllowOverride None\n"
           "    Require all denied\n"
           "</Directory>\n"
           "<Directory \"" + app + "\">\n"
           "    Options FollowSymLinks\n"
           "    AllowOverride All\n"
           "    Require all granted\n"
           "</Directory>\n"
           "<LocationMatch \"/\\.(?!well-known(/|$))\">\n"
           "    Require all denied\n"
           "</LocationMatch>\n"
           "\n"
           "php_admin_value memory_limit 256M\n"
           "php_admin_value upload_max_filesize 64M\n"
           "php_admin_value post_max_size 64M\n"
           "php_admin_flag display_errors Off\n"
           "php_admin_flag log_errors On\n"
           "php_admin_flag expose_php Off\n";
}

const std::string header =
    "# Pelluvia Server's web server: Apache with PHP as its module, serving the application.\n"
    "# Written by the launcher at every start: a change made here is lost at the next start.\n";

// Three backslashes and a quote in the source put \" into the file, which Apache reads as a quote
// inside the quoted format. The nickname "combined" is what the CustomLog line after this block
// refers to.
const std::string logFormat =
    "LogLevel warn\n"
    "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\"\" combined\n";

TEST(ApacheConfig, WindowsInAFolderWithBlanksAndNonAsciiLetters) {
    // The literals are split after \x89 and \xA9 because a hex escape takes in the hex digits that
    // follow it: without the split, the "c" of "cole" and the "e" of "es" would become part of the
    // escape.
    const LaunchLayout layout = deriveLayout("C:\\Program Files\\Pelluvia \xC3\x89" "cole\\pelluvia-launcher.exe",
                                             std::string("D:\\Donn\xC3\xA9" "es"), PathStyle::windows);
    // The install folder is the launcher's own folder with forward slashes; the data folder is the
    // given one with "PelluviaERP" added.
    const std::string install = "C:/Program Files/Pelluvia \xC3\x89" "cole";
    const std::string data = "D:/Donn\xC3\xA9" "es/PelluviaERP";
    // Windows alone has PHPIniDir and ThreadsPerChild, and it loads log_config as a module but
    // names no MPM.
    const std::string expected =
        header +
        "ServerRoot \"" + install + "/runtime/apache\"\n"
        "DefaultRuntimeDir \"" + data + "/web-server\"\n"
        "PidFile \"" + data + "/web-server/httpd.pid\"\n"
        "Listen 0.0.0.0:8080\n"
        "ServerName localhost:8080\n"
        "\n"
        "LoadModule log_config_module modules/mod_log_config.so\n" +
        modules +
        "LoadModule php_module \"" + install + "/runtime/php/php8apache2_4.dll\"\n"
        "PHPIniDir \"" + install + "/runtime/php\"\n"
        "\n"
        "ThreadsPerChild 150\n"
        "MaxConnectionsPerChild 0\n" +
        limits +
        "ErrorLog \"" + data + "/logs/apache-error.log\"\n" + logFormat +
        "CustomLog \"" + data + "/logs/apache-access.log\" combined\n"
        "\n" +
        serving(install + "/app");
    EXPECT_EQ(apacheConfigContent(layout, PathStyle::windows), expected);
}

TEST(ApacheConfig, PosixWithPreforkAndSessionsInTheDataFolder) {
    const LaunchLayout layout =
        deriveLayout("/opt/p\xC3\xA9lluvia server/pelluvia-launcher", std::string("/srv/school data"), PathStyle::posix);
    const std::string install = "/opt/p\xC3\xA9lluvia server";
    const std::string data = "/srv/school data/PelluviaERP";
    // POSIX loads the prefork MPM, in which one process serves one connection at a time, so 64
    // workers need a ServerLimit of at least 64. There is no PHPIniDir line; instead three more
    // PHP settings follow the serving part, with the sessions kept under the data folder.
    const std::string expected =
        header +
        "ServerRoot \"" + install + "/runtime/apache\"\n"
        "DefaultRuntimeDir \"" + data + "/web-server\"\n"
        "PidFile \"" + data + "/web-server/httpd.pid\"\n"
        "Listen 0.0.0.0:8080\n"
        "ServerName localhost:8080\n"
        "\n"
        "LoadModule mpm_prefork_module modules/mod_mpm_prefork.so\n" +
        modules +
        "LoadModule php_module \"" + install + "/runtime/php/libphp.so\"\n"
        "\n"
        "StartServers 4\n"
        "MinSpareServers 2\n"
        "MaxSpareServers 8\n"
        "ServerLimit 64\n"
        "MaxRequestWorkers 64\n"
        "MaxConnectionsPerChild 2000\n" +
        limits +
        "ErrorLog \"" + data + "/logs/apache-error.log\"\n" + logFormat +
        "CustomLog \"" + data + "/logs/apache-access.log\" combined\n"
        "\n" +
        serving(install + "/app") +
        "php_admin_value session.save_path \"" + data + "/web-server/sessions\"\n"
        "php_admin_value session.gc_probability 1\n"
        "php_admin_value pcre.jit 0\n";
    EXPECT_EQ(apacheConfigContent(layout, PathStyle::posix), expected);
}

TEST(ApacheConfig, PathsAreQuotedWithForwardSlashes) {
    struct Case {
        const char* path;
        const char* quoted;
    };
    // Backslashes turn into slashes, so the two that open a network path become "//". A quote
    // inside the path gets a backslash, and an empty path still gives a pair of quotes.
    const Case cases[] = {
        {"C:\\Program Files\\Pelluvia", "\"C:/Program Files/Pelluvia\""},
        {"\\\\server\\share\\app", "\"//server/share/app\""},
        {"/opt/a \"quoted\" name", "\"/opt/a \\\"quoted\\\" name\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(apacheQuoted(c.path), c.quoted) << c.path;
}

TEST(ApacheConfig, PhpSettingsForTheWebOnWindows) {
    const LaunchLayout layout =
        deriveLayout("C:\\Program Files\\Pelluvia Server\\pelluvia-launcher.exe", std::nullopt, PathStyle::windows);
    // No data folder is given here, and the expected text holds only a path under the install
    // folder.
    EXPECT_EQ(phpWebIniContent(layout),
              "; PHP's settings for the web server, written by Pelluvia Server at every start.\n"
              "extension_dir = \"C:/Program Files/Pelluvia Server/runtime/php/ext\"\n"
              "zend_extension = opcache\n"
              "opcache.enable = 1\n");
}

}  // namespace
}  // namespace pelluvia

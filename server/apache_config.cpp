#include "server/apache_config.h"

#include <algorithm>

#include "common/text.h"

namespace pelluvia {

namespace {

// The largest request body, and PHP's largest post and upload: 64 MiB, enough for a school's
// photos and documents.
constexpr std::string_view requestBodyLimitBytes = "67108864";
constexpr std::string_view phpUploadLimit = "64M";
// What one PHP request may take of the server's memory.
constexpr std::string_view phpMemoryLimit = "256M";

std::string forwardSlashes(std::string_view path) {
    std::string out(path);
    std::ranges::replace(out, '\\', '/');
    return out;
}

// The modules that applications' .htaccess files use, and those this configuration itself
// needs, each from Apache's modules folder. mod_log_config is built into Debian's Apache.
std::string loadModules(PathStyle style) {
    std::string out;
    const auto module = [&out](std::string_view name, std::string_view file) {
        out += format("LoadModule %s_module modules/%s\n", name, file);
    };
    if (style == PathStyle::posix) module("mpm_prefork", "mod_mpm_prefork.so");
    if (style == PathStyle::windows) module("log_config", "mod_log_config.so");
    module("access_compat", "mod_access_compat.so");
    module("alias", "mod_alias.so");
    module("auth_basic", "mod_auth_basic.so");
    module("authn_core", "mod_authn_core.so");
    module("authn_file", "mod_authn_file.so");
    module("authz_core", "mod_authz_core.so");
    module("authz_groupfile", "mod_authz_groupfile.so");
    module("authz_host", "mod_authz_host.so");
    module("authz_user", "mod_authz_user.so");
    module("dir", "mod_dir.so");
    module("env", "mod_env.so");
    module("expires", "mod_expires.so");
    module("headers", "mod_headers.so");
    module("mime", "mod_mime.so");
    module("reqtimeout", "mod_reqtimeout.so");
    module("rewrite", "mod_rewrite.so");
    module("setenvif", "mod_setenvif.so");
    return out;
}

// How many requests run at once. prefork: one process each (PHP's module is loaded in each);
// Windows: the threads of Apache's one child process.
std::string processesAndThreads(PathStyle style) {
    if (style == PathStyle::windows) {
        return "ThreadsPerChild 150\n"
               "MaxConnectionsPerChild 0\n";
    }
    return "StartServers 4\n"
           "MinSpareServers 2\n"
           "MaxSpareServers 8\n"
           "ServerLimit 64\n"
           "MaxRequestWorkers 64\n"
           "MaxConnectionsPerChild 2000\n";
}

}  // namespace

std::string apacheQuoted(std::string_view path) {
    std::string out = "\"";
    for (char c : forwardSlashes(path)) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string apacheConfigContent(const LaunchLayout& layout, PathStyle style) {
    const std::string webPort(LaunchLayout::webPort);
    std::string conf;
    conf += "# Pelluvia Server's web server: Apache with PHP as its module, serving the application.\n"
            "# Written by the launcher at every start: a change made here is lost at the next start.\n";
    conf += "ServerRoot " + apacheQuoted(layout.apacheDir) + "\n";
    conf += "DefaultRuntimeDir " + apacheQuoted(layout.webServerDir) + "\n";
    conf += "PidFile " + apacheQuoted(layout.httpdPidFile) + "\n";
    conf += "Listen 0.0.0.0:" + webPort + "\n";
    conf += "ServerName localhost:" + webPort + "\n";
    conf += "\n";
    conf += loadModules(style);
    conf += "LoadModule php_module " + apacheQuoted(layout.phpApacheModule) + "\n";
    if (style == PathStyle::windows) conf += "PHPIniDir " + apacheQuoted(parentPath(layout.phpPath, style)) + "\n";
    conf += "\n";
    conf += processesAndThreads(style);
    // The graceful stop gives requests in flight this long.
    conf += "GracefulShutdownTimeout 5\n";
    conf += "\n";
    // Slow or endless requests never hold a worker for long, and nothing tells a visitor which
    // server and versions run here.
    conf += "Timeout 60\n"
            "KeepAlive On\n"
            "KeepAliveTimeout 5\n"
            "MaxKeepAliveRequests 100\n"
            "RequestReadTimeout header=20-40,MinRate=500 body=20,MinRate=500\n";
    conf += "LimitRequestBody " + std::string(requestBodyLimitBytes) + "\n";
    conf += "ServerTokens Prod\n"
            "ServerSignature Off\n"
            "TraceEnable Off\n"
            "HostnameLookups Off\n";
    conf += "\n";
    conf += "ErrorLog " + apacheQuoted(layout.apacheErrorLog) + "\n";
    conf += "LogLevel warn\n";
    conf += "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\"\" combined\n";
    conf += "CustomLog " + apacheQuoted(layout.apacheAccessLog) + " combined\n";
    conf += "\n";
    conf += "TypesConfig conf/mime.types\n";
    conf += "DocumentRoot " + apacheQuoted(layout.appDir) + "\n";
    conf += "DirectoryIndex index.php index.html\n";
    conf += "<FilesMatch \"\\.php$\">\n"
            "    SetHandler application/x-httpd-php\n"
            "</FilesMatch>\n";
    // The application finds its database through these, in getenv() and $_SERVER alike; the
    // launcher hands them to Apache in its environment, never in a file.
    conf += "PassEnv QUORLANE_DB_HOST QUORLANE_DB_NAME QUORLANE_DB_USER QUORLANE_DB_PASS\n";
    conf += "\n";
    // Nothing outside the application folder is served; inside it the application's own
    // .htaccess files hold, and no folder is listed.
    conf += "<Directory />\n"
            "    Options None\n"
            "    AllowOverride None\n"
            "    Require all denied\n"
            "</Directory>\n";
    conf += "<Directory " + apacheQuoted(layout.appDir) + ">\n"
            "    Options FollowSymLinks\n"
            "    AllowOverride All\n"
            "    Require all granted\n"
            "</Directory>\n";
    // Every path with a segment that starts with a dot (.htaccess, .env, .git, .user.ini) is
    // refused, but .well-known. A Location section is merged last, after the .htaccess files, so
    // no .htaccess can open them again.
    conf += "<LocationMatch \"/\\.(?!well-known(/|$))\">\n"
            "    Require all denied\n"
            "</LocationMatch>\n";
    conf += "\n";
    // PHP for the web: a memory limit per request, uploads and posts up to the request body
    // limit, errors in the error log and never on a page. The opcode cache is on wherever it is
    // loaded (Debian's PHP loads it; on Windows phpWebIniContent does): it cannot be turned on
    // here, only off.
    conf += "php_admin_value memory_limit " + std::string(phpMemoryLimit) + "\n";
    conf += "php_admin_value upload_max_filesize " + std::string(phpUploadLimit) + "\n";
    conf += "php_admin_value post_max_size " + std::string(phpUploadLimit) + "\n";
    conf += "php_admin_flag display_errors Off\n"
            "php_admin_flag log_errors On\n"
            "php_admin_flag expose_php Off\n";
    if (style == PathStyle::posix) {
        // The system's session folder is read-only under the service and cleaned by a job of the
        // system's own Apache setup: the sessions live with the service's data and PHP cleans
        // them itself. Regular expressions are not compiled to machine code: the service may not
        // make memory both writable and executable.
        conf += "php_admin_value session.save_path " +
                apacheQuoted(joinPath({layout.webServerDir, "sessions"}, style)) + "\n";
        conf += "php_admin_value session.gc_probability 1\n";
        conf += "php_admin_value pcre.jit 0\n";
    }
    return conf;
}

std::string phpWebIniContent(const LaunchLayout& layout) {
    const std::string extensions = joinPath({parentPath(layout.phpPath, PathStyle::windows), "ext"}, PathStyle::windows);
    return "; PHP's settings for the web server, written by Pelluvia Server at every start.\n"
           "extension_dir = \"" + forwardSlashes(extensions) + "\"\n"
           "zend_extension = opcache\n"
           "opcache.enable = 1\n";
}

}  // namespace pelluvia

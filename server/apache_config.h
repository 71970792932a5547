// The configuration of Apache with PHP as its module, written by the launcher into the data
// folder at every start (as my.ini is), so that it always matches the install folder and the
// data folder it runs on.
#pragma once

#include <string>

#include "common/paths.h"
#include "server/layout.h"

namespace pelluvia {

// The text of httpd.conf for `layout`, with forward slashes in every path (Apache's own rule on
// Windows too). It serves `appDir` on port 8080 of every IPv4 interface with the application's
// .htaccess files honoured, refuses every path with a segment that starts with "." (but
// .well-known), shows no listings and no versions, and sets PHP's limits for the web.
//  windows: the threaded MPM built into Apache, the thread-safe PHP's module and its php.ini
//           folder; PHP's settings for the web come from webServerDir (phpWebIniContent).
//  posix:   the prefork MPM (PHP's module is not thread-safe there), and PHP's sessions in
//           webServerDir, a folder of the service's account.
std::string apacheConfigContent(const LaunchLayout& layout, PathStyle style = nativePathStyle);

// PHP's settings for the web on Windows, read from webServerDir through PHP_INI_SCAN_DIR after
// the runtime's own php.ini: the extensions folder by its full path (Apache's working folder is
// not PHP's) and the opcode cache, which the php.ini made from php.ini-production does not load.
std::string phpWebIniContent(const LaunchLayout& layout);

// The file name of phpWebIniContent's file inside webServerDir.
inline constexpr std::string_view phpWebIniName = "php-web.ini";

// A path as Apache's configuration writes it: forward slashes, inside double quotes, a double
// quote escaped with a backslash.
std::string apacheQuoted(std::string_view path);

}  // namespace pelluvia

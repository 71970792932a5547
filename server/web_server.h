// Bringing up the PHP web server.
#pragma once

#include <string>
#include <string_view>

#include "server/database.h"
#include "server/layout.h"

namespace pelluvia {

// Starts PHP's web server on the application folder and waits for its port. Ends the start
// through `fatal` on failure.
RunningServer startWebServer(const LaunchLayout& layout);

// The remedy for a known start failure found in the web server's log text, or "": for the PHP
// bundled in the Windows install, or Debian's PHP elsewhere.
std::string phpRemedyFor(std::string_view logText, PathStyle system = nativePathStyle);
// The same over the log file; an unreadable file gives "".
std::string diagnosePhpFailure(const std::string& phpLogPath);

}  // namespace pelluvia

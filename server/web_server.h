// Bringing up the web server: Apache with PHP as its module where the runtime holds Apache,
// otherwise PHP's built-in server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "server/layout.h"
#include "server/process.h"

namespace pelluvia {

// Apache serves many requests at once (one slow page never holds up the others) and honours the
// application's .htaccess files; PHP's built-in server is one process that serves one request at
// a time (on Linux with worker processes beside it), kept for a runtime without Apache.
enum class WebServerKind { apache, phpBuiltIn };

// Apache when the runtime holds its program (layout.httpdPath), the built-in server otherwise.
WebServerKind webServerKind(const LaunchLayout& layout);

// The running web server, with the log file that receives its output (none when that file could
// not be opened). Both are held until the launcher ends.
struct WebServer {
    WebServerKind kind = WebServerKind::phpBuiltIn;
    ChildProcess process;
    std::optional<File> outputFile;
};

// Starts the web server on the application folder and waits for its port. Ends the start
// through `fatal` on failure.
WebServer startWebServer(const LaunchLayout& layout);

// Stops the web server with every process it started: Apache is first asked for its graceful
// stop and given a few seconds for the requests in flight; then whatever still runs of it is
// killed. Safe on a server that has ended.
void stopWebServer(const WebServer& server);

// The remedy for a known start failure found in the web server's output, or "": for the PHP
// bundled in the Windows install, or Debian's PHP elsewhere. Apache that cannot load PHP's module
// on Windows lacks the Visual C++ runtime that the module needs.
std::string phpRemedyFor(std::string_view logText, PathStyle system = nativePathStyle);
// The same over the log file; an unreadable file gives "".
std::string diagnosePhpFailure(const std::string& phpLogPath);

// The setting PHP's built-in server is started with ("-d" and this) to name the data folder it
// serves: "pelluvia.data_folder=<dataRoot>".
std::string dataFolderSetting(const LaunchLayout& layout);

// How many worker processes PHP's built-in server gets on Linux when the launcher's environment
// names none (PHP_CLI_SERVER_WORKERS): two for each of `cores`, at least 4 and at most 16.
unsigned builtInServerWorkers(unsigned cores);

// ---------------------------------------------------------------------------------------------
// The platform's half.

// Asks Apache for its graceful stop: POSIX SIGWINCH to its parent process; Windows the parent's
// shutdown event "ap<pid>_shutdown". An error when the request could not be sent.
MaybeError askApacheToStop(const ChildProcess& httpd);

}  // namespace pelluvia

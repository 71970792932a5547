// Stopping both servers when the window closes or a console event arrives.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/process.h"
#include "server/web_server.h"

namespace pelluvia {

// The stop sequence over the two servers the launcher started.
class Shutdown {
public:
    // `onStopping` runs first, once, when the stop begins (it tells the service manager and a new
    // start that this launcher is stopping). `clientOptions` go first on the administration tool's command line.
    Shutdown(std::string mysqladminPath, std::vector<std::string> clientOptions, const WebServer* webServer,
             const ChildProcess* mysqldCmd,
             std::function<void()> onStopping = {});

    // Asks the database server to stop while it still runs, stops the web server with every
    // process it started (stopWebServer), and one second later makes sure the
    // database server is gone, after up to 60 s for its own orderly stop when the request went
    // through. Runs once: a second request while a stop is under way waits until
    // the first has finished. Returns when both servers were dealt with; does not end the process.
    void operator()();

private:
    void stop() const;

    std::string mysqladminPath_;
    std::vector<std::string> clientOptions_;
    const WebServer* webServer_;
    const ChildProcess* mysqldCmd_;
    std::function<void()> onStopping_;
    std::once_flag once_;
};

// Holds SIGINT, SIGTERM and SIGHUP back from the calling thread, and from every thread it starts
// afterwards, until setupCtrlHandler takes them: called before the window's libraries load, which
// start threads of their own (GTK, WebKitGTK), so that no signal reaches one of those and ends
// the launcher without stopping the servers. A signal that comes meanwhile waits for the handler.
// Nothing to do on Windows, where console events reach only the handler's own thread.
void holdStopSignals();

// Runs `work` with SIGINT, SIGTERM and SIGHUP held back from the calling thread, which gets its
// own handling of them back afterwards: every thread that `work` starts keeps them held for good.
// For the window's libraries when they load early, while a stop signal still ends the launcher
// the system's way. Only runs `work` on Windows.
void withStopSignalsHeldFromNewThreads(const std::function<void()>& work);

// Runs the database administration tool at `mysqladminPath` with `clientOptions` (the option
// file that carries the database password, when there is one) and "-h127.0.0.1 -P<port> -uroot
// shutdown": it asks the database server on `port` (the launcher's, 33069) to stop. A tool still running
// after 30 s (a server that accepts connections but never answers) is killed; that, a failed
// start and a non-zero exit code give an error. None means the server has taken the request.
MaybeError askDatabaseServerToStop(const std::string& mysqladminPath, const std::vector<std::string>& clientOptions,
                                   std::string_view port = "33069");

// Makes every console event (Ctrl+C, Ctrl+Break, closing the console, logoff, shutdown; on POSIX
// SIGINT, SIGTERM and SIGHUP) run `onStop` and then end the process with status 0.
// Never reports a failure.
void setupCtrlHandler(std::function<void()> onStop);

// Ends the process at once with `status`: nothing is flushed or cleaned up, and other threads
// are not waited for. Everything the launcher writes is already unbuffered.
[[noreturn]] void endProcess(int status);

// Blocks the calling thread for good.
[[noreturn]] void waitForever();

}  // namespace pelluvia

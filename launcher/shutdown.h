// Stopping both servers when the window closes or a console event arrives.
#pragma once

#include <functional>
#include <string>

#include "launcher/process.h"

namespace pelluvia {

class Shutdown {
public:
    Shutdown(std::string mysqladminPath, const ChildProcess* phpCmd, const ChildProcess* mysqldCmd);
    // Asks the database server to stop, kills the web server, and makes sure the database
    // server is gone. Returns when both servers were dealt with; does not end the process.
    void operator()() const;

private:
    std::string mysqladminPath_;
    const ChildProcess* phpCmd_;
    const ChildProcess* mysqldCmd_;
};

// Makes every console event (Ctrl+C, Ctrl+Break, closing the console, logoff, shutdown; on POSIX
// SIGINT, SIGTERM and SIGHUP) run `onStop` and then end the process with status 0.
// Never reports a failure.
void setupCtrlHandler(std::function<void()> onStop);

// Blocks the calling thread for good.
[[noreturn]] void waitForever();

}  // namespace pelluvia

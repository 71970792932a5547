#include "server/shutdown.h"

#include <chrono>
#include <thread>

#include "server/console.h"
#include "server/log.h"

namespace pelluvia {

namespace {

// How long the database server may take for its own orderly stop once the administration tool
// has handed it the request.
constexpr uint32_t orderlyStopLimitMs = 60'000;

// How long the administration tool may take to hand the request over.
constexpr uint32_t administrationToolLimitMs = 30'000;

}  // namespace

MaybeError askDatabaseServerToStop(const std::string& mysqladminPath, const std::vector<std::string>& clientOptions,
                                   std::string_view port) {
    ProcessSpec admin;
    admin.program = mysqladminPath;
    admin.arguments = clientOptions;
    admin.arguments.insert(admin.arguments.end(), {"-h127.0.0.1", "-P" + std::string(port), "-uroot", "shutdown"});
    return runProcessWithin(admin, administrationToolLimitMs);
}

Shutdown::Shutdown(std::string mysqladminPath, std::vector<std::string> clientOptions, const WebServer* webServer,
                   const ChildProcess* mysqldCmd, std::function<void()> onStopping)
    : mysqladminPath_(std::move(mysqladminPath)),
      clientOptions_(std::move(clientOptions)),
      webServer_(webServer),
      mysqldCmd_(mysqldCmd),
      onStopping_(std::move(onStopping)) {}

void Shutdown::operator()() {
    // A window close and a console event can ask at nearly the same moment. Running the sequence
    // twice could kill the database server in the middle of the orderly stop the first run asked
    // for, so the second request waits for the first to finish instead.
    std::call_once(once_, [this] { stop(); });
}

void Shutdown::stop() const {
    if (onStopping_) onStopping_();
    logf("Shutting down...");
    consoleWrite("\nShutting down Pelluvia Server...\n");

    // The request goes out only while our own database server runs: once it has ended, whatever
    // answers on its port belongs to another program. A tool that hangs (a server that takes the
    // connection but never answers) is killed after 30 s, and the stop goes on as for a tool that
    // failed.
    const bool databaseRuns = mysqldCmd_ != nullptr && !hasEnded(*mysqldCmd_);
    const bool asked = databaseRuns && !askDatabaseServerToStop(mysqladminPath_, clientOptions_).has_value();

    // With its worker processes, which would otherwise go on serving the port.
    if (webServer_ != nullptr) stopWebServer(*webServer_);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Over TCP the tool returns as soon as the server has accepted the request, not when it has
    // stopped. Killing a server in the middle of its own stop can corrupt its tables, so when the
    // request went through, give the server time to finish before the kill.
    if (asked) (void)waitForExit(*mysqldCmd_, orderlyStopLimitMs);
    (void)killProcess(mysqldCmd_);
}

void waitForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace pelluvia

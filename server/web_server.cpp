#include "server/web_server.h"

#include <chrono>

#include "common/files.h"
#include "server/console.h"
#include "server/db_password.h"
#include "server/leftovers.h"
#include "server/log.h"
#include "server/port_probe.h"

namespace pelluvia {

namespace {

constexpr std::string_view olderRuntimeMarker = "is not compatible with this PHP build";
constexpr std::string_view olderRuntimeRemedy =
    "This computer has an older Visual C++ Runtime installed than the bundled PHP needs. Fix: install the "
    "latest \"Microsoft Visual C++ Redistributable (x64)\" from Microsoft's website on this computer, then "
    "start Pelluvia Server again.";

constexpr std::string_view missingExtensionMarker = "Unable to load dynamic library";
constexpr std::string_view missingExtensionRemedy =
    "PHP could not load one of its extensions \u2014 the install may be incomplete or an antivirus tool may "
    "have removed a file from the runtime\\php\\ext folder.";
// On Linux the extensions come with the system's PHP packages.
constexpr std::string_view missingPackageRemedy =
    "PHP could not load one of its extensions \u2014 a PHP package of this computer may be missing or damaged. "
    "Fix: open a terminal and run\n\n    sudo apt install --reinstall php-cli php-mysql\n\nthen start Pelluvia "
    "Server again.";

}  // namespace

std::string phpRemedyFor(std::string_view logText, PathStyle system) {
    if (logText.find(olderRuntimeMarker) != std::string_view::npos) return std::string(olderRuntimeRemedy);
    if (logText.find(missingExtensionMarker) != std::string_view::npos) {
        return std::string(system == PathStyle::windows ? missingExtensionRemedy : missingPackageRemedy);
    }
    return "";
}

std::string diagnosePhpFailure(const std::string& phpLogPath) {
    Result<std::string> text = readWholeFile(phpLogPath);
    if (!text) return "";
    return phpRemedyFor(*text);
}

RunningServer startWebServer(const LaunchLayout& layout) {
    std::optional<File> output = openServerLog(layout.phpLog);

    const std::string listenAddress = "0.0.0.0:" + std::string(LaunchLayout::webPort);
    ProcessSpec server;
    server.program = layout.phpPath;
    server.arguments = {"-S", listenAddress, "-t", layout.appDir};
    server.workingFolder = layout.appDir;
    // The application finds its database through these; they replace any inherited ones.
    server.environmentAdditions = std::vector<std::string>{
        "QUORLANE_DB_HOST=" + std::string(LaunchLayout::dbHost) + ":" + std::string(LaunchLayout::dbPort),
        "QUORLANE_DB_NAME=" + std::string(LaunchLayout::dbName),
        "QUORLANE_DB_USER=" + std::string(LaunchLayout::dbUser),
        "QUORLANE_DB_PASS=" + applicationPassword(layout),
    };
    server.outputFile = output ? &*output : nullptr;

    printLine("Starting the web server...");
    logf("Starting php: %s -S 0.0.0.0:%s -t %s", layout.phpPath, LaunchLayout::webPort, layout.appDir);
    Result<ChildProcess> phpCmd = startProcess(server);
    must("start the web server", phpCmd ? MaybeError() : MaybeError(phpCmd.error()));

    // As for the database server: only our own web server's answer counts.
    if (!waitForOwnServer(*phpCmd, LaunchLayout::webPort, std::chrono::seconds(30), layout.logsDir)) {
        const std::string hint = diagnosePhpFailure(layout.phpLog);
        if (!hint.empty()) {
            fatal(layout.logsDir, "The web server could not start.\n\n%s\n\nFull details were written to:\n%s", hint,
                  layout.phpLog);
        }
        fatal(layout.logsDir, "The web server did not start within 30 seconds.\n\nDetails were written to:\n%s",
              layout.phpLog);
    }
    logf("Web server is up on port %s", LaunchLayout::webPort);
    return RunningServer{std::move(*phpCmd), std::move(output)};
}

}  // namespace pelluvia

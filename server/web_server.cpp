#include "server/web_server.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/environment.h"
#include "common/text.h"
#include "server/apache_config.h"
#include "server/command_line.h"
#include "server/console.h"
#include "server/database.h"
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
// Apache on Windows that cannot load PHP's module: the module needs the Visual C++ runtime.
constexpr std::string_view apacheModuleMarker = "php8apache2_4.dll into server";

constexpr std::string_view missingExtensionMarker = "Unable to load dynamic library";
constexpr std::string_view missingExtensionRemedy =
    "PHP could not load one of its extensions \u2014 the install may be incomplete or an antivirus tool may "
    "have removed a file from the runtime\\php\\ext folder.";
// On Linux the extensions come with the system's PHP packages.
constexpr std::string_view missingPackageRemedy =
    "PHP could not load one of its extensions \u2014 a PHP package of this computer may be missing or damaged. "
    "Fix: open a terminal and run\n\n    sudo apt install --reinstall php-cli php-mysql\n\nthen start Pelluvia "
    "Server again.";

// How long Apache's configuration check may take (it loads every module, PHP's among them).
constexpr uint32_t configCheckLimitMs = 30'000;
// Apache's graceful stop gives requests in flight 5 s (GracefulShutdownTimeout); a little more
// for the processes to end.
constexpr uint32_t gracefulStopLimitMs = 8'000;

// The application finds its database through these; they replace any inherited ones.
std::vector<std::string> databaseVariables(const LaunchLayout& layout) {
    return {
        "QUORLANE_DB_HOST=" + std::string(LaunchLayout::dbHost) + ":" + std::string(LaunchLayout::dbPort),
        "QUORLANE_DB_NAME=" + std::string(LaunchLayout::dbName),
        "QUORLANE_DB_USER=" + std::string(LaunchLayout::dbUser),
        "QUORLANE_DB_PASS=" + applicationPassword(layout),
    };
}

[[noreturn]] void failedToAnswer(const LaunchLayout& layout, const std::string& logPath) {
    const std::string hint = diagnosePhpFailure(logPath);
    if (!hint.empty()) {
        fatal(layout.logsDir, "The web server could not start.\n\n%s\n\nFull details were written to:\n%s", hint,
              logPath);
    }
    fatal(layout.logsDir, "The web server did not start within 30 seconds.\n\nDetails were written to:\n%s", logPath);
}

// Waits for the started server's own answer on port 8080, or ends the start.
void mustAnswer(const LaunchLayout& layout, const ChildProcess& server, const std::string& logPath) {
    if (!waitForOwnServer(server, LaunchLayout::webPort, std::chrono::seconds(30), layout.logsDir)) {
        failedToAnswer(layout, logPath);
    }
    logf("Web server is up on port %s", LaunchLayout::webPort);
}

WebServer startBuiltInServer(const LaunchLayout& layout) {
    std::optional<File> output = openServerLog(layout.phpLog);

    const std::string listenAddress = "0.0.0.0:" + std::string(LaunchLayout::webPort);
    ProcessSpec server;
    server.program = layout.phpPath;
    // The data folder on its command line tells this launcher's server from another data
    // folder's launcher's (the same install folder), whose servers are never ours to stop. PHP
    // keeps an unknown setting without a word.
    server.arguments = {"-S", listenAddress, "-t", layout.appDir, "-d", dataFolderSetting(layout)};
    server.workingFolder = layout.appDir;
    server.environmentAdditions = databaseVariables(layout);
    // On Linux the built-in server forks workers that serve requests beside it, so that one slow
    // page does not hold up every other; an administrator's own number is kept.
    if (nativePathStyle == PathStyle::posix && !getEnvironmentVariable("PHP_CLI_SERVER_WORKERS")) {
        server.environmentAdditions->push_back(
            "PHP_CLI_SERVER_WORKERS=" + std::to_string(builtInServerWorkers(std::thread::hardware_concurrency())));
    }
    server.outputFile = output ? &*output : nullptr;

    printLine("Starting the web server...");
    logf("Starting php: %s -S 0.0.0.0:%s -t %s", layout.phpPath, LaunchLayout::webPort, layout.appDir);
    Result<ChildProcess> phpCmd = startProcess(server);
    must("start the web server", phpCmd ? MaybeError() : MaybeError(phpCmd.error()));

    // As for the database server: only our own web server's answer counts.
    mustAnswer(layout, *phpCmd, layout.phpLog);
    return WebServer{WebServerKind::phpBuiltIn, std::move(*phpCmd), std::move(output)};
}

// What Apache printed, without blank lines, for a message.
std::string printedLines(std::string_view output) {
    std::string lines;
    for (std::string_view rest = output; !rest.empty();) {
        const size_t end = rest.find('\n');
        const std::string_view line = trimWhiteSpace(rest.substr(0, end));
        if (!line.empty()) lines += (lines.empty() ? "" : "\n") + std::string(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

WebServer startApache(const LaunchLayout& layout) {
    mustWritable("create the web server's folder", layout.dataRoot, createDirectories(layout.webServerDir));
    if (nativePathStyle == PathStyle::posix) {
        mustWritable("create the folder of PHP's sessions", layout.dataRoot,
                     createDirectories(joinPath({layout.webServerDir, "sessions"})));
    } else {
        mustWritable("write PHP's settings for the web server", layout.dataRoot,
                     writeWholeFile(joinPath({layout.webServerDir, phpWebIniName}), phpWebIniContent(layout)));
    }
    mustWritable("write httpd.conf", layout.dataRoot, writeWholeFile(layout.httpdConf, apacheConfigContent(layout)));
    // Apache refuses to start while its pid file names a process that exists. Any Apache of this
    // data folder was stopped by the leftovers step, so a pid file still there is a killed one's,
    // and the process it names may be another program by now.
    if (MaybeError error = removeFile(layout.httpdPidFile); error && !isNotFound(*error)) {
        mustWritable("remove the web server's old pid file", layout.dataRoot, error);
    }

    // Apache's own output (what it says before its error log is open) goes to its error log.
    std::optional<File> output = openServerLog(layout.apacheErrorLog);

    ProcessSpec server;
    server.program = layout.httpdPath;
    server.workingFolder = layout.apacheDir;
    server.environmentAdditions = databaseVariables(layout);
    if (nativePathStyle == PathStyle::windows) {
        // PHP's extensions load the libraries beside PHP itself, which Windows finds through PATH;
        // PHP's settings for the web come from the web server's folder.
        const std::string phpDir = parentPath(layout.phpPath);
        const std::optional<std::string> path = getEnvironmentVariable("PATH");
        server.environmentAdditions->push_back("PATH=" + phpDir + (path && !path->empty() ? ";" + *path : ""));
        server.environmentAdditions->push_back("PHP_INI_SCAN_DIR=" + layout.webServerDir);
    }

    printLine("Starting the web server...");

    // A configuration Apache refuses (or a module it cannot load) is said with Apache's own words,
    // before the server is started at all.
    server.arguments = {"-t", "-f", layout.httpdConf};
    const CapturedOutput check = captureProcessWithin(server, configCheckLimitMs);
    if (check.error) {
        const std::string printed = printedLines(check.output);
        if (output) (void)output->writeAll(check.output);
        logf("Apache refused its configuration (%v): %s", *check.error, printed);
        std::string hint = phpRemedyFor(check.output);
        if (hint.empty() && nativePathStyle == PathStyle::windows &&
            check.error->kind == ErrorKind::exitStatus && check.error->code == 0xC0000135) {
            hint = std::string(olderRuntimeRemedy);  // STATUS_DLL_NOT_FOUND: a runtime library is missing
        }
        if (!hint.empty()) {
            fatal(layout.logsDir, "The web server could not start.\n\n%s\n\nFull details were written to:\n%s", hint,
                  layout.apacheErrorLog);
        }
        fatal(layout.logsDir,
              "The web server could not start: Apache refused its configuration.\n\n%s\n\nDetails were written "
              "to:\n%s",
              printed.empty() ? check.error->text : printed, layout.apacheErrorLog);
    }

    // In the foreground: the process the launcher started is Apache's parent, which it stops.
    server.arguments = {"-f", layout.httpdConf, "-DFOREGROUND"};
    server.outputFile = output ? &*output : nullptr;
    logf("Starting Apache: %s -f %s -DFOREGROUND", layout.httpdPath, layout.httpdConf);
    Result<ChildProcess> httpd = startProcess(server);
    must("start the web server", httpd ? MaybeError() : MaybeError(httpd.error()));

    mustAnswer(layout, *httpd, layout.apacheErrorLog);
    return WebServer{WebServerKind::apache, std::move(*httpd), std::move(output)};
}

}  // namespace

WebServerKind webServerKind(const LaunchLayout& layout) {
    return isFileNotFolder(layout.httpdPath) ? WebServerKind::apache : WebServerKind::phpBuiltIn;
}

std::string dataFolderSetting(const LaunchLayout& layout) {
    return "pelluvia.data_folder=" + layout.dataRoot;
}

unsigned builtInServerWorkers(unsigned cores) {
    return std::clamp(2 * cores, 4u, 16u);
}

std::string phpRemedyFor(std::string_view logText, PathStyle system) {
    if (logText.find(olderRuntimeMarker) != std::string_view::npos) return std::string(olderRuntimeRemedy);
    if (system == PathStyle::windows && logText.find(apacheModuleMarker) != std::string_view::npos) {
        return std::string(olderRuntimeRemedy);
    }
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

WebServer startWebServer(const LaunchLayout& layout) {
    return webServerKind(layout) == WebServerKind::apache ? startApache(layout) : startBuiltInServer(layout);
}

void stopWebServer(const WebServer& server) {
    if (server.kind == WebServerKind::apache && !hasEnded(server.process)) {
        if (MaybeError error = askApacheToStop(server.process)) {
            logf("Could not ask the web server for its graceful stop (%v); ending it.", *error);
        } else {
            (void)waitForExit(server.process, gracefulStopLimitMs);
        }
    }
    // With every process it started: PHP's workers, Apache's children; they let go of the port
    // a moment after the kill, and the stop is over only when they have.
    (void)killProcessGroup(&server.process);
    (void)waitForExit(server.process, 5'000);
    (void)waitUntilNobodyListens(static_cast<uint16_t>(std::stoi(std::string(LaunchLayout::webPort))),
                                 std::chrono::seconds(5));
}

}  // namespace pelluvia

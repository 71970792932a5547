#include "server/leftovers.h"

#include <algorithm>
#include <thread>

#include "common/paths.h"
#include "common/text.h"
#include "server/console.h"
#include "server/db_password.h"
#include "server/log.h"
#include "server/port_probe.h"
#include "server/shutdown.h"
#include "server/web_server.h"

namespace pelluvia {

namespace {

// How long a database server left running gets for its own orderly stop, as at a normal stop.
constexpr uint32_t orderlyStopLimitMs = 60'000;
// How long a killed process may take to be gone, so that its port is free for the new server.
constexpr uint32_t killLimitMs = 5'000;

// Windows paths name one file whatever the case of their ASCII letters.
bool sameWindowsPath(std::string_view first, std::string_view second) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(cleanPath(first, PathStyle::windows), cleanPath(second, PathStyle::windows),
                              [&fold](char a, char b) { return fold(a) == fold(b); });
}

using SameValue = bool (*)(std::string_view, std::string_view);

bool sameText(std::string_view first, std::string_view second) {
    return first == second;
}

// An argument "<option><value>" (the option glued to its value).
bool holdsGluedOption(const std::vector<std::string>& arguments, std::string_view option, std::string_view value,
                      SameValue same) {
    return std::ranges::any_of(arguments, [&](const std::string& argument) {
        return argument.starts_with(option) && same(std::string_view(argument).substr(option.size()), value);
    });
}

// The argument `option` followed by the argument `value`.
bool holdsOptionWithValue(const std::vector<std::string>& arguments, std::string_view option, std::string_view value,
                          SameValue same) {
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option && same(arguments[i + 1], value)) return true;
    }
    return false;
}

void kill(const PortHolder& holder) {
    if (!holder.process) return;
    (void)killProcess(&*holder.process);
    (void)processEnded(*holder.process, killLimitMs);
}

void stopDatabaseServer(const LaunchLayout& layout, const PortHolder& holder) {
    logf("A database server of this installation is still running (pid %s), left by an earlier start; "
         "stopping it.", std::to_string(holder.pid));
    const MaybeError toolError = askDatabaseServerToStop(layout.mysqladminPath, clientOptionArguments(layout));
    if (toolError) logf("The administration tool could not stop it (%v); ending it.", *toolError);
    if (!toolError && holder.process) (void)processEnded(*holder.process, orderlyStopLimitMs);
    kill(holder);
}

void stopLeftWebServer(const PortHolder& holder) {
    logf("A web server of this installation is still running (pid %s), left by an earlier start; "
         "ending it.", std::to_string(holder.pid));
    if (!holder.process) return;
    // With its process group: Apache's children and PHP's workers are in the group it leads.
    (void)killProcessGroup(&*holder.process);
    (void)processEnded(*holder.process, killLimitMs);
}

// The holder's program file, or else the first word of its command line; "" when unknown.
std::string programName(const PortHolder& holder) {
    if (holder.program.empty() && !holder.commandLine.empty()) return holder.commandLine.front();
    return holder.program;
}

void noteOtherProgram(uint16_t port, const PortHolder& holder) {
    const std::string program = programName(holder);
    const std::string line =
        program.empty()
            ? format("Port %s is in use by another program (process id %s).", std::to_string(port),
                     std::to_string(holder.pid))
            : format("Port %s is in use by another program: %s (process id %s).", std::to_string(port), program,
                     std::to_string(holder.pid));
    logf("%s", line);
    printLine(line);
}

// A decimal or hexadecimal field of a /proc/net/tcp line.
std::optional<uint64_t> parseNumber(std::string_view text, int base) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return value;
}

uint16_t portNumber(std::string_view portText) {
    return static_cast<uint16_t>(parseNumber(portText, 10).value_or(0));
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const size_t end = line.find_first_of(" \t", start);
        out.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        at = end == std::string_view::npos ? line.size() : end;
    }
    return out;
}

}  // namespace

HolderKind classifyHolder(const PortHolder& holder, const LaunchLayout& layout, HolderRules rules) {
    const std::vector<std::string>& arguments = holder.commandLine;
    if (rules == HolderRules::windows) {
        // The program file alone is not enough: a launcher of this install over another data
        // folder runs the same programs, and its servers are not ours to stop.
        if (sameWindowsPath(holder.program, layout.mysqldPath) &&
            holdsGluedOption(arguments, "--defaults-file=", layout.myIni, sameWindowsPath)) {
            return HolderKind::databaseServer;
        }
        if (sameWindowsPath(holder.program, layout.phpPath) &&
            holdsOptionWithValue(arguments, "-t", layout.appDir, sameWindowsPath) &&
            holdsOptionWithValue(arguments, "-d", dataFolderSetting(layout), sameWindowsPath)) {
            return HolderKind::webServer;
        }
        if (sameWindowsPath(holder.program, layout.httpdPath) &&
            holdsOptionWithValue(arguments, "-f", layout.httpdConf, sameWindowsPath)) {
            return HolderKind::webServer;
        }
        return HolderKind::otherProgram;
    }
    if (holdsGluedOption(arguments, "--defaults-file=", layout.myIni, sameText)) return HolderKind::databaseServer;
    if (holdsOptionWithValue(arguments, "-t", layout.appDir, sameText) &&
        holdsOptionWithValue(arguments, "-d", dataFolderSetting(layout), sameText)) {
        return HolderKind::webServer;
    }
    if (holdsOptionWithValue(arguments, "-f", layout.httpdConf, sameText)) return HolderKind::webServer;
    return HolderKind::otherProgram;
}

std::optional<std::string> privateServerDefaultsFile(const PortHolder& process, const LaunchLayout& layout,
                                                     HolderRules rules) {
    const PathStyle style = rules == HolderRules::windows ? PathStyle::windows : PathStyle::posix;
    const SameValue same = rules == HolderRules::windows ? SameValue(sameWindowsPath) : SameValue(sameText);
    if (!process.sameAccount) return std::nullopt;
    if (rules == HolderRules::windows && !sameWindowsPath(process.program, layout.mysqldPath)) return std::nullopt;
    constexpr std::string_view option = "--defaults-file=";
    for (const std::string& argument : process.commandLine) {
        if (!argument.starts_with(option)) continue;
        const std::string file = cleanPath(std::string_view(argument).substr(option.size()), style);
        const std::string folder = parentPath(file, style);
        if (folder.size() + 1 >= file.size()) return std::nullopt;
        const std::string name = file.substr(folder.size() + 1);
        // A restore's, or a backup's while the school's server is stopped.
        if (same(folder, layout.dataRoot) && same(name, "my-restore.ini")) return file;
        // A test restore's, in a folder of its own in the data folder.
        const std::string testFolder = folder.substr(std::min(folder.size(), parentPath(folder, style).size() + 1));
        if (same(parentPath(folder, style), layout.dataRoot) && testFolder.starts_with("test-restore-") &&
            same(name, "my.ini")) {
            return file;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> portOfDefaultsFile(std::string_view text) {
    for (std::string_view line : lines(text)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("port=")) return std::string(line.substr(5));
    }
    return std::nullopt;
}

void stopPrivateLeftovers(const LaunchLayout& layout) {
    for (const PortHolder& process : processesThatMayRun(layout.mysqldPath, "--defaults-file=")) {
        const std::optional<std::string> defaultsFile = privateServerDefaultsFile(process, layout);
        if (!defaultsFile) continue;
        logf("A database server that a backup command of this installation started for itself is still running "
             "(pid %s, %s): the command was ended before it could stop it; stopping it.",
             std::to_string(process.pid), *defaultsFile);
        const Result<std::string> text = readWholeFile(*defaultsFile);
        const std::optional<std::string> port = text ? portOfDefaultsFile(*text) : std::nullopt;
        MaybeError toolError = port ? askDatabaseServerToStop(layout.mysqladminPath, clientOptionArguments(layout), *port)
                                    : MaybeError(plainError("its file names no port"));
        if (toolError) logf("The administration tool could not stop it (%v); ending it.", *toolError);
        if (!toolError && process.process) (void)processEnded(*process.process, orderlyStopLimitMs);
        kill(process);
    }
}

namespace {

// A socket listening on a port, from a line of /proc/net/tcp or tcp6.
struct Listener {
    uint64_t inode = 0;
    uint32_t owner = 0;  // the user id
};

// The sockets listening on `port` that still have an inode, in table order.
std::vector<Listener> listenersOn(std::string_view procNetTcp, uint16_t port) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
    // "   0: 0100007F:8D0D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 123456 ..."
    constexpr std::string_view listenState = "0A";
    std::vector<Listener> listeners;
    for (std::string_view line : lines(procNetTcp)) {
        const std::vector<std::string_view> columns = fields(line);
        if (columns.size() < 10 || columns[3] != listenState) continue;
        const size_t colon = columns[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        const std::optional<uint64_t> localPort = parseNumber(columns[1].substr(colon + 1), 16);
        const std::optional<uint64_t> owner = parseNumber(columns[7], 10);
        const std::optional<uint64_t> inode = parseNumber(columns[9], 10);
        if (localPort == port && owner && inode && *inode != 0) {
            listeners.push_back({*inode, static_cast<uint32_t>(*owner)});
        }
    }
    return listeners;
}

}  // namespace

std::vector<uint64_t> listeningSocketInodes(std::string_view procNetTcp, uint16_t port) {
    std::vector<uint64_t> inodes;
    for (const Listener& listener : listenersOn(procNetTcp, port)) inodes.push_back(listener.inode);
    return inodes;
}

std::vector<uint32_t> listeningSocketOwners(std::string_view procNetTcp, uint16_t port) {
    std::vector<uint32_t> owners;
    for (const Listener& listener : listenersOn(procNetTcp, port)) owners.push_back(listener.owner);
    return owners;
}

std::vector<std::string> splitProcCommandLine(std::string_view text) {
    std::vector<std::string> arguments;
    while (!text.empty()) {
        const size_t end = text.find('\0');
        arguments.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return arguments;
}

void stopLeftovers(const LaunchLayout& layout) {
    for (std::string_view portText : {LaunchLayout::dbPort, LaunchLayout::webPort}) {
        const uint16_t port = portNumber(portText);
        const std::vector<PortHolder> holders = portHolders(port);
        for (const PortHolder& holder : holders) {
            // Ended meanwhile: Apache's children end with the parent stopped before them.
            if (holder.process && processEnded(*holder.process, 0)) continue;
            switch (classifyHolder(holder, layout)) {
            case HolderKind::databaseServer:
                stopDatabaseServer(layout, holder);
                break;
            case HolderKind::webServer:
                stopLeftWebServer(holder);
                // Its children (Apache's, PHP's workers) hold the port too, and end with it.
                for (const PortHolder& other : holders) {
                    if (other.process && classifyHolder(other, layout) == HolderKind::webServer) {
                        (void)processEnded(*other.process, killLimitMs);
                    }
                }
                break;
            case HolderKind::otherProgram:
                noteOtherProgram(port, holder);
                break;
            }
        }
    }
    // Apache's parent on Windows holds no socket of the port: left running, it would start a new
    // child that takes the port again.
    for (const PortHolder& process : processesThatMayRun(layout.httpdPath, "-f")) {
        if (process.process && processEnded(*process.process, 0)) continue;
        if (classifyHolder(process, layout) == HolderKind::webServer) stopLeftWebServer(process);
    }
}

std::string portTakenMessage(std::string_view port, const PortHolder* holder) {
    const std::string purpose = port == LaunchLayout::dbPort ? "its database" : "its web server";
    std::string who = "another program is using it";
    const std::string program = holder ? programName(*holder) : "";
    const std::string pid = holder && holder->pid != 0 ? std::to_string(holder->pid) : "";
    if (!program.empty() && !pid.empty()) who += format(": %s (process id %s)", program, pid);
    else if (!program.empty()) who += ": " + program;
    else if (!pid.empty()) who += format(" (process id %s)", pid);
    return format("Pelluvia Server needs port %s for %s, but %s.\n\nClose that program, or change the port it "
                  "uses, then start Pelluvia Server again.",
                  port, purpose, who);
}

bool waitForOwnServer(const ChildProcess& server, std::string_view port, std::chrono::nanoseconds timeout,
                      std::string_view logsDir) {
    // A server that has ended ends the wait at once.
    const auto serverRuns = [&server] { return !hasEnded(server); };
    if (!waitForPort(std::string(LaunchLayout::dbHost) + ":" + std::string(port), timeout, serverRuns)) {
        // Our server ended without an answer on 127.0.0.1. When another program now listens on
        // the port (on any address: one on the network's address alone never answers here), our
        // server lost its bind to it: that program is named instead of a time that never ran out.
        if (!hasEnded(server)) return false;
        const std::vector<PortHolder> holders = portHolders(portNumber(port));
        if (holders.empty()) return false;
        logf("The server started on port %s (pid %s) ended, and another program listens on the port.",
             std::string(port), std::to_string(server.pid()));
        fatalMessage(logsDir, portTakenMessage(port, &holders.front()));
    }
    if (serverListensOn(server, portNumber(port))) return serverRuns();
    // The answer came from another program: our server lost the port to it (and ends, or has
    // ended, on a failed bind).
    const std::vector<PortHolder> holders = portHolders(portNumber(port));
    const PortHolder* holder = holders.empty() ? nullptr : &holders.front();
    logf("Port %s answers, but not from the server started on it (pid %s).", std::string(port),
         std::to_string(server.pid()));
    fatalMessage(logsDir, portTakenMessage(port, holder));
}

bool waitUntilNobodyListens(uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (portHolders(port).empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

DatabasePortCheck checkDatabasePort(const LaunchLayout& layout) {
    DatabasePortCheck check;
    const uint16_t port = portNumber(LaunchLayout::dbPort);
    check.answers = connectOnce(std::string(LaunchLayout::dbHost) + ":" + std::string(LaunchLayout::dbPort));
    const std::vector<PortHolder> holders = portHolders(port);
    for (const PortHolder& holder : holders) {
        if (classifyHolder(holder, layout) == HolderKind::databaseServer) {
            check.ours = true;
        } else if (!check.stranger) {
            check.stranger = std::make_pair(programName(holder), holder.pid);
        }
    }
    if (check.ours) check.stranger.reset();
    if (!check.ours && holders.empty() && check.answers && unseenListenersAreOurs(port)) check.ours = true;
    return check;
}

void mustHaveFreePorts() {
    for (std::string_view port : {LaunchLayout::dbPort, LaunchLayout::webPort}) {
        const std::vector<PortHolder> holders = portHolders(portNumber(port));
        if (!holders.empty()) fatalMessage("", portTakenMessage(port, &holders.front()));
        if (connectOnce(std::string(LaunchLayout::dbHost) + ":" + std::string(port))) {
            fatalMessage("", portTakenMessage(port, nullptr));
        }
    }
}

}  // namespace pelluvia

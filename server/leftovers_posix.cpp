/*
 * Answers questions about processes and listening ports from /proc, read afresh on each call. Port
 * lookups take socket inodes from the tcp and tcp6 tables and match them against the descriptor
 * links of a process; command lines come from its cmdline file. Both searches describe a match
 * through openProcess, which ties it to a pidfd, and processEnded polls such a handle. A file or
 * folder that cannot be opened yields nothing, so it means fewer matches, not an error.
 */
#include <dirent.h>
#include <poll.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include "common/files.h"
#include "server/leftovers.h"

namespace pelluvia {

namespace {

std::string readOrEmpty(const std::string& path) {
    Result<std::string> text = readWholeFile(path);
    return text ? *text : std::string();
}

std::string linkTarget(const std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    // readlink adds no terminator and returns the length, so the buffer is cut to it below.
    const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return "";
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

std::vector<uint32_t> processIds() {
    std::vector<uint32_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = readdir(proc)) {
        const std::string name = entry->d_name;
        // Only all-digit names are processes; this drops entries such as "net" and "self".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pids.push_back(static_cast<uint32_t>(std::stoul(name)));
    }
    closedir(proc);
    return pids;
}

// True when one of the process's descriptors is one of the sockets. The descriptors of another
// account's processes cannot be read without the rights to; those processes are not found.
bool holdsSocket(uint32_t pid, const std::vector<uint64_t>& inodes) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = opendir(folder.c_str());
    if (descriptors == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(descriptors)) {
        if (entry->d_name[0] == '.') continue;
        const std::string target = linkTarget(folder + "/" + entry->d_name);
        for (uint64_t inode : inodes) {
            // The whole text is compared, so inode 4821 does not match "socket:[48213]".
            if (target == "socket:[" + std::to_string(inode) + "]") found = true;
        }
        // Leaves the loop instead of returning, so that closedir still runs.
        if (found) break;
    }
    closedir(descriptors);
    return found;
}

std::vector<std::string> argumentsOf(uint32_t pid) {
    return splitProcCommandLine(readOrEmpty("/proc/" + std::to_string(pid) + "/cmdline"));
}

// The inodes of every socket listening on `port`, IPv4 and IPv6.
std::vector<uint64_t> listeningInodes(uint16_t port) {
    std::vector<uint64_t> inodes = listeningSocketInodes(readOrEmpty("/proc/net/tcp"), port);
    for (uint64_t inode : listeningSocketInodes(readOrEmpty("/proc/net/tcp6"), port)) inodes.push_back(inode);
    return inodes;
}

}  // namespace

bool unseenListenersAreOurs(uint16_t port) {
    std::vector<uint32_t> owners = listeningSocketOwners(readOrEmpty("/proc/net/tcp"), port);
    for (uint32_t owner : listeningSocketOwners(readOrEmpty("/proc/net/tcp6"), port)) owners.push_back(owner);
    const auto self = static_cast<uint32_t>(getuid());
    // all_of is true for an empty list, hence the separate check that there is a listener. With
    // user 1000, owners {1000, 1000} give true and {1000, 0} give false.
    return !owners.empty() && std::ranges::all_of(owners, [self](uint32_t owner) { return owner == self; });
}

// Looks at the server's own descriptors only, not at those of its children.
bool serverListensOn(const ChildProcess& server, uint16_t port) {
    const std::vector<uint64_t> inodes = listeningInodes(port);
    return !inodes.empty() && holdsSocket(server.pid(), inodes);
}

std::vector<std::string> processArguments(const ChildProcess& process) {
    return argumentsOf(process.pid());
}

namespace {

// The real user id of a process, from the "Uid:" line of /proc/<pid>/status.
std::optional<uint32_t> realUserOf(uint32_t pid) {
    const std::string status = readOrEmpty("/proc/" + std::to_string(pid) + "/status");
    // The newline ties the match to the start of a line.
    const size_t at = status.find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    // The real id is the first number on the line: "Uid:", 1000, 1001 gives 1000.
    const size_t start = status.find_first_of("0123456789", at);
    if (start == std::string::npos) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(status.substr(start, status.find_first_not_of("0123456789", start) - start)));
}

PortHolder openProcess(uint32_t pid) {
    PortHolder holder;
    holder.pid = pid;
    // The pidfd first: what is read afterwards belongs to the very process it names.
    const int pidfd = pidfd_open(static_cast<pid_t>(pid), 0);
    if (pidfd >= 0) holder.process.emplace(pid, pidfd);
    holder.program = linkTarget("/proc/" + std::to_string(pid) + "/exe");
    holder.commandLine = argumentsOf(pid);
    // An unreadable status gives an empty optional, which never equals the user id, so the account
    // counts as different.
    holder.sameAccount = realUserOf(pid) == std::optional<uint32_t>(static_cast<uint32_t>(getuid()));
    return holder;
}

}  // namespace

std::vector<PortHolder> portHolders(uint16_t port) {
    const std::vector<uint64_t> inodes = listeningInodes(port);
    std::vector<PortHolder> holders;
    if (inodes.empty()) return holders;
    const auto self = static_cast<uint32_t>(getpid());
    for (uint32_t pid : processIds()) {
        // Processes sharing one listening socket, as after a fork, each become a holder.
        if (pid == self || !holdsSocket(pid, inodes)) continue;
        holders.push_back(openProcess(pid));
    }
    return holders;
}

// The program path plays no part here: a process matches when one of its arguments starts with the
// prefix.
std::vector<PortHolder> processesThatMayRun(const std::string&, std::string_view argumentPrefix) {
    std::vector<PortHolder> found;
    const auto self = static_cast<uint32_t>(getpid());
    for (uint32_t pid : processIds()) {
        if (pid == self) continue;
        const std::vector<std::string> arguments = argumentsOf(pid);
        if (std::ranges::none_of(arguments, [argumentPrefix](const std::string& a) { return a.starts_with(argumentPrefix); })) {
            continue;
        }
        PortHolder process = openProcess(pid);
        // Read again through the pidfd's process: the pid may have gone to another meanwhile.
        if (process.commandLine == arguments) found.push_back(std::move(process));
    }
    return found;
}

bool processEnded(const ChildProcess& process, uint32_t timeoutMs) {
    // A pidfd turns readable when its process has ended, child or not.
    pollfd ended{process.handle(), POLLIN, 0};
    // The deadline is fixed once, so a wait cut short by a signal resumes with the remainder: of
    // 500 ms, interrupted after 200, about 300 are left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without end, so a passed deadline becomes 0,
        // which still checks once.
        const int ready = poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        // Zero means time ran out; errors other than an interruption also count as not ended.
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace pelluvia

// Watching and ending processes on POSIX, through pidfds so that a reused process id is never
// mistaken for the process a test started.
#ifndef _WIN32

#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "tests/e2e/processes.h"

namespace pelluvia::e2e {

namespace {

int pidfdOpen(uint32_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// The program file of a running process; empty for one that has ended or cannot be looked at.
std::string programFileOf(const std::string& pid) {
    std::string buffer(4096, '\0');
    const ssize_t length = readlink(("/proc/" + pid + "/exe").c_str(), buffer.data(), buffer.size());
    if (length <= 0) return "";
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

}  // namespace

std::optional<NativeHandle> openProcessToWatch(uint32_t pid) {
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) return std::nullopt;
    return pidfd;
}

bool processEnded(NativeHandle process, uint32_t milliseconds) {
    pollfd ended{process, POLLIN, 0};
    return poll(&ended, 1, static_cast<int>(milliseconds)) > 0;
}

void closeWatchedProcess(NativeHandle process) {
    close(process);
}

int killProcessesIn(const std::string& folder) {
    // /proc names program files by their real path.
    char real[PATH_MAX];
    const std::string prefix = std::string(realpath(folder.c_str(), real) ? real : folder.c_str()) + "/";
    std::vector<int> killed;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!programFileOf(name).starts_with(prefix)) continue;
        const int pidfd = pidfdOpen(static_cast<uint32_t>(std::stoul(name)));
        if (pidfd < 0) continue;
        // Looked at again through the pidfd's own process, in case the id was reused meanwhile.
        if (programFileOf(name).starts_with(prefix) && syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
            killed.push_back(pidfd);
        } else {
            close(pidfd);
        }
    }
    closedir(proc);
    for (const int pidfd : killed) {
        processEnded(pidfd, 10'000);
        close(pidfd);
    }
    return static_cast<int>(killed.size());
}

void adoptOrphans() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void reapEndedChildren() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

bool sendConsoleEvent(uint32_t pid, const std::string& /*launcherPath*/, int signal) {
    return kill(static_cast<pid_t>(pid), signal) == 0;
}

bool isDefaultConsoleEventExit(uint32_t status) {
    return status == 128 + SIGINT;
}

}  // namespace pelluvia::e2e

#endif

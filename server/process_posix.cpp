#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/environment.h"
#include "server/command_line.h"
#include "server/process.h"

namespace pelluvia {

namespace {

uint32_t lastError() {
    return static_cast<uint32_t>(errno);
}

// The file actions and attributes of one posix_spawn, released however the start ends.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Fills the settings; gives an errno value, or 0.
int prepare(SpawnSettings& settings, const ProcessSpec& spec, int output) {
    posix_spawn_file_actions_t* actions = &settings.actions;
    int failed = 0;
    auto check = [&failed](int result) {
        if (failed == 0) failed = result;
    };
    // Outputs first, standard input last: should `output` itself be descriptor 0 (a launcher
    // started with its standard input closed), it is copied before /dev/null takes its place.
    if (output >= 0) {
        check(posix_spawn_file_actions_adddup2(actions, output, STDOUT_FILENO));
        check(posix_spawn_file_actions_adddup2(actions, output, STDERR_FILENO));
    } else {
        check(posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        check(posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, STDERR_FILENO));
    }
    if (spec.inputFile != nullptr && spec.inputFile->isOpen()) {
        check(posix_spawn_file_actions_adddup2(actions, spec.inputFile->handle(), STDIN_FILENO));
    } else {
        check(posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    }
    if (spec.workingFolder) check(posix_spawn_file_actions_addchdir_np(actions, spec.workingFolder->c_str()));
    // The child gets its three standard descriptors and no other descriptor of the launcher.
    check(posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1));

    // A session of its own: signals of the launcher's terminal never reach the child. The
    // launcher blocks its stop signals to receive them on a thread of its own; the child must
    // start with nothing blocked and those signals at their defaults.
    check(posix_spawnattr_setflags(&settings.attributes,
                                   POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigmask(&settings.attributes, &none));
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
    check(posix_spawnattr_setsigdefault(&settings.attributes, &defaults));
    return failed;
}

// Starts the child with its standard output and standard error on `output` (a pipe's write end),
// or else on the caller's output file, or else on /dev/null. A failed exec, like a missing
// working folder, comes back from posix_spawn itself, so the start is refused right here.
Result<ChildProcess> startChild(const ProcessSpec& spec, int output) {
    Result<std::string> program = programToStart(spec.program);
    if (!program) return std::unexpected(program.error());
    const std::string& path = *program;
    if (output < 0 && spec.outputFile != nullptr && spec.outputFile->isOpen()) output = spec.outputFile->handle();

    SpawnSettings settings;
    if (int failed = prepare(settings, spec, output)) return std::unexpected(startFailure(path, failed));

    std::vector<std::string> arguments = {spec.program};
    arguments.insert(arguments.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<std::string> environment = buildEnvironment(
        environmentEntries(), spec.environmentAdditions.value_or(std::vector<std::string>{}), std::nullopt,
        NameCase::sensitive);
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (std::string& text : texts) out.push_back(text.data());
        out.push_back(nullptr);
        return out;
    };
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);

    pid_t pid = 0;
    if (int failed = posix_spawn(&pid, path.c_str(), &settings.actions, &settings.attributes, argv.data(),
                                 envp.data())) {
        return std::unexpected(startFailure(path, static_cast<uint32_t>(failed)));
    }
    // The pidfd (close-on-exec by itself) names this child for good. Without one the child could not be killed safely
    // later, so it is ended and reaped right away and the start counts as refused.
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        const uint32_t code = lastError();
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return std::unexpected(startFailure(path, code));
    }
    return ChildProcess(static_cast<uint32_t>(pid), pidfd);
}

// waitid on the child's pidfd, retried when a signal interrupts it. `options` adds WNOHANG or
// WNOWAIT to WEXITED.
bool waitChild(const ChildProcess& child, int options, siginfo_t& info) {
    for (;;) {
        info = siginfo_t{};
        if (waitid(P_PIDFD, static_cast<id_t>(child.handle()), &info, WEXITED | options) == 0) return true;
        if (errno != EINTR) return false;
    }
}

uint32_t exitCodeOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
    return 128 + static_cast<uint32_t>(info.si_status);  // ended by a signal, as shells count it
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A child's end as an error, or none for exit code 0.
MaybeError endAsError(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
        if (info.si_status == 0) return std::nullopt;
        return exitStatusError(static_cast<uint32_t>(info.si_status));
    }
    const char* name = sigdescr_np(info.si_status);
    Error error = exitStatusError(exitCodeOf(info));
    error.text = "signal: " + (name ? lowerCase(name) : std::to_string(info.si_status));
    return error;
}

// Waits without a time limit and reaps the child; its end as an error, or none for exit code 0.
MaybeError waitForResult(const ChildProcess& child) {
    siginfo_t info;
    if (!waitChild(child, 0, info)) return syscallError("waitid", systemError(lastError()));
    return endAsError(info);
}

// Reads the pipe until every writer has closed it.
std::string readUntilEnd(int pipe) {
    return collectOutput([pipe](char* buffer, size_t size) -> int64_t {
        for (;;) {
            const ssize_t got = read(pipe, buffer, size);
            if (got >= 0 || errno != EINTR) return got;
        }
    });
}

}  // namespace

ChildProcess::ChildProcess(uint32_t pid, NativeHandle process) : pid_(pid), process_(process) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), process_(other.process_) {
    other.pid_ = 0;
    other.process_ = -1;
}

namespace {

// Reaps the child when it has ended, then lets go of its pidfd.
void release(int pidfd) {
    if (pidfd < 0) return;
    siginfo_t info{};
    waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    close(pidfd);
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release(process_);
        pid_ = other.pid_;
        process_ = other.process_;
        other.pid_ = 0;
        other.process_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release(process_);
}

Result<ChildProcess> startProcess(const ProcessSpec& spec) {
    return startChild(spec, -1);
}

std::optional<uint32_t> waitForExit(const ChildProcess& child, std::optional<uint32_t> timeoutMs) {
    if (timeoutMs) {
        // The pidfd turns readable when the child has ended.
        pollfd ended{child.handle(), POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int ready = poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (ready > 0) break;
            if (ready == 0 || errno != EINTR) return std::nullopt;
        }
    }
    siginfo_t info;
    if (!waitChild(child, WNOWAIT, info)) return std::nullopt;
    return exitCodeOf(info);
}

std::string howItEnded(const ChildProcess& child) {
    siginfo_t info;
    if (!waitChild(child, WNOWAIT, info)) return "an end the system did not report";
    const MaybeError error = endAsError(info);
    return error ? error->text : "exit status 0";
}

MaybeError runProcess(const ProcessSpec& spec) {
    Result<ChildProcess> child = startChild(spec, -1);
    if (!child) return child.error();
    return waitForResult(*child);
}

namespace {

// captureProcess, with a time limit when one is given.
CapturedOutput capture(const ProcessSpec& spec, std::optional<uint32_t> limitMs) {
    int ends[2];
    // Close-on-exec: no other child started meanwhile gets either end.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        const uint32_t code = lastError();
        Result<std::string> program = programToStart(spec.program);
        return {"", program ? startFailure(*program, code) : program.error()};
    }
    Result<ChildProcess> child = startChild(spec, ends[1]);
    // Closed at once: the pipe then ends when the child (and whatever inherited it) closes it.
    close(ends[1]);
    if (!child) {
        close(ends[0]);
        return {"", child.error()};
    }

    std::string output;
    std::thread reader([&output, readEnd = ends[0]] { output = readUntilEnd(readEnd); });
    MaybeError error = limitMs ? waitWithin(*child, *limitMs) : waitForResult(*child);
    reader.join();
    close(ends[0]);
    return {std::move(output), std::move(error)};
}

}  // namespace

CapturedOutput captureProcess(const ProcessSpec& spec) {
    return capture(spec, std::nullopt);
}

CapturedOutput captureProcessWithin(const ProcessSpec& spec, uint32_t limitMs) {
    return capture(spec, limitMs);
}

MaybeError killProcess(const ChildProcess* child) {
    if (child == nullptr) return std::nullopt;
    // Through the pidfd the signal can only reach this child, even after its pid was reused.
    if (pidfd_send_signal(child->handle(), SIGKILL, nullptr, 0) != 0) {
        return syscallError("pidfd_send_signal", systemError(lastError()));
    }
    return std::nullopt;
}

MaybeError killProcessGroup(const ChildProcess* child) {
    if (child == nullptr) return std::nullopt;
    // The child first, through its pidfd, then the rest of its group. A group whose processes
    // have all ended is no error.
    MaybeError error = killProcess(child);
    if (kill(-static_cast<pid_t>(child->pid()), SIGKILL) != 0 && errno != ESRCH && !error) {
        error = syscallError("kill", systemError(lastError()));
    }
    return error;
}

}  // namespace pelluvia

// The stand-in's system services on POSIX.
#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/stand-ins/stand_in.h"

namespace pelluvia::standin {

namespace {

std::optional<sockaddr_in> ipv4Address(const std::string& host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

std::string failure(const std::string& call, const std::string& host, uint16_t port, int code) {
    return call + " " + host + ":" + std::to_string(port) + ": " + std::strerror(code);
}

// write may accept only part of the bytes, so the accepted prefix is dropped and the rest is tried
// again. Empty input returns true without a system call.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        // A signal arrived before any byte was written, so the same bytes are offered again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

// The kernel keeps the arguments as they were passed; /proc gives them back without main's help.
std::vector<std::string> parsedArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept,
    // and the final NUL adds none.
    while (start < all.size()) {
        const size_t end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

// The arguments are joined by single spaces without quoting, so "a b" followed by "c" reads the
// same as three separate arguments.
std::string rawCommandLine() {
    std::string line;
    for (const std::string& argument : parsedArguments()) {
        if (!line.empty()) line += ' ';
        line += argument;
    }
    return line;
}

std::string currentFolderAtStart() {
    // The first call fixes the answer for the life of the process, so it has to come before
    // anything changes the working folder.
    static const std::string folder = [] {
        char buffer[PATH_MAX];
        return std::string(getcwd(buffer, sizeof buffer) ? buffer : "");
    }();
    return folder;
}

std::string startupSettings() {
    return "";
}

// Writes straight to the descriptor, past the stdio and iostream buffers, so exitWith has nothing
// of it left to lose.
void writeOut(std::string_view bytes) {
    writeAll(STDOUT_FILENO, bytes);
}

void writeErr(std::string_view bytes) {
    writeAll(STDERR_FILENO, bytes);
}

bool appendToFile(const std::string& path, std::string_view bytes) {
    // O_APPEND puts each write at the current end of the file, so several processes can add to one
    // file without overwriting each other. O_CLOEXEC keeps the descriptor out of a copy started
    // meanwhile.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, bytes);
    close(fd);
    return ok;
}

// Counts the bytes and discards them. A read error ends the count just as the end of input does.
uint64_t readInputToEnd() {
    uint64_t total = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return total;
        total += static_cast<uint64_t>(got);
    }
}

bool writeToHandleValue(uint64_t value, std::string_view bytes) {
    // A descriptor is an int, and the cast would turn a larger value into another number:
    // 4294967297 would become 1, standard output.
    if (value > INT_MAX) return false;
    return writeAll(static_cast<int>(value), bytes);
}

void sleepMilliseconds(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool raiseSignal(int signal) {
    // An inherited "ignore" or block would swallow the signal or leave it pending, so both are
    // undone before raise. If the default action ends the process, raise does not return.
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    return raise(signal) == 0;
}

std::optional<std::string> signalReport() {
    const std::pair<int, const char*> signals[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}, {SIGPIPE, "PIPE"}};
    sigset_t blocked;
    // With no new set given, sigprocmask changes nothing and just reads the current mask.
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    // The leader of a session has a process id equal to the session id, so equality means this
    // process leads its own session.
    std::string report = getsid(0) == getpid() ? "session: own\n" : "session: shared\n";
    report += "blocked:";
    for (const auto& [signal, name] : signals) {
        if (sigismember(&blocked, signal) == 1) report += std::string(" ") + name;
    }
    report += "\nignored:";
    for (const auto& [signal, name] : signals) {
        struct sigaction action{};
        // Reads the disposition without changing it. Ignored signals and the blocked mask both
        // survive exec, so the report can show what the parent passed on.
        sigaction(signal, nullptr, &action);
        if (action.sa_handler == SIG_IGN) report += std::string(" ") + name;
    }
    return report + "\n";
}

void exitWith(uint32_t code) {
    // _exit skips atexit handlers, static destructors and stdio flushing. A parent sees only eight
    // bits of the status, so 259 arrives as 3.
    _exit(static_cast<int>(code & 0xFF));
}

uint32_t processId() {
    return static_cast<uint32_t>(getpid());
}

namespace {

sigset_t gracefulStopSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    return set;
}

}  // namespace

// Call this before waitForGracefulStop and before starting threads: new threads inherit the mask,
// and one without the block could take the signal itself.
bool prepareForGracefulStop(std::string& error) {
    // SIGWINCH is Apache's graceful stop; blocked, it waits for sigwait instead of being ignored.
    const sigset_t set = gracefulStopSignal();
    if (const int code = pthread_sigmask(SIG_BLOCK, &set, nullptr); code != 0) {
        error = std::string("pthread_sigmask: ") + std::strerror(code);
        return false;
    }
    return true;
}

void waitForGracefulStop() {
    const sigset_t set = gracefulStopSignal();
    int received = 0;
    // A signal that arrived after the block is still pending and is taken here at once, so none is
    // lost between the two calls. The set holds one signal, so the received number needs no check.
    while (sigwait(&set, &received) != 0) {
    }
}

bool apacheParentListens() {
    return true;
}

std::optional<int64_t> startCopyOfSelf(const std::string& variable, const std::string& value, std::string& error) {
    if (setenv(variable.c_str(), value.c_str(), 1) != 0) {
        error = std::string("setenv: ") + std::strerror(errno);
        return std::nullopt;
    }
    const std::vector<std::string> arguments = parsedArguments();
    std::vector<char*> argv;
    // argv points into the strings of arguments, which must stay alive and unchanged until
    // posix_spawn returns.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The copy starts with no signal blocked, as any program does.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without this flag the mask set above is not applied, and the copy would inherit SIGWINCH
    // blocked by prepareForGracefulStop.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // /proc/self/exe names the running binary whatever argv[0] says. The result is the error code
    // itself, so errno is not consulted.
    const int code = posix_spawn(&pid, "/proc/self/exe", nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (code != 0) {
        error = std::string("posix_spawn /proc/self/exe: ") + std::strerror(code);
        return std::nullopt;
    }
    return pid;
}

// SIGKILL cannot be caught or blocked, so the wait ends. Waiting also reaps the process, after
// which its id may be reused, so call this once per copy.
void endCopy(int64_t copy) {
    kill(static_cast<pid_t>(copy), SIGKILL);
    while (waitpid(static_cast<pid_t>(copy), nullptr, 0) < 0 && errno == EINTR) {
    }
}

Socket listenTcp(const std::string& host, uint16_t port, std::string& error) {
    const std::optional<sockaddr_in> address = ipv4Address(host, port);
    if (!address) {
        error = "not an IPv4 address: " + host;
        return -1;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        error = failure("socket", host, port, errno);
        return -1;
    }
    // A port whose earlier connections still linger in TIME_WAIT can be listened on again at once.
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        // The text is built before close, which may overwrite errno.
        error = failure("bind", host, port, errno);
        close(listener);
        return -1;
    }
    if (listen(listener, SOMAXCONN) != 0) {
        error = failure("listen", host, port, errno);
        close(listener);
        return -1;
    }
    return listener;
}

Socket acceptTcp(Socket listener) {
    // On Linux an accepted socket does not take close-on-exec from its listener, so it is asked
    // for here.
    return accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
}

Socket connectTcp(const std::string& host, uint16_t port, std::string& error) {
    const std::optional<sockaddr_in> address = ipv4Address(host, port);
    if (!address) {
        error = "not an IPv4 address: " + host;
        return -1;
    }
    const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) {
        error = failure("socket", host, port, errno);
        return -1;
    }
    if (connect(connection, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        error = failure("connect", host, port, errno);
        close(connection);
        return -1;
    }
    return connection;
}

// Blocks until the peer closes its sending side. An error ends the loop too, and whatever arrived
// before it is returned.
std::string receiveUntilClosed(Socket socket) {
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(static_cast<int>(socket), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return received;
        received.append(buffer, static_cast<size_t>(got));
    }
}

bool sendAll(Socket socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes sending on a closed connection fail with EPIPE, and so return false,
        // where SIGPIPE would by default end the process.
        const ssize_t sent = ::send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

void closeSocket(Socket socket) {
    close(static_cast<int>(socket));
}

}  // namespace pelluvia::standin

#endif

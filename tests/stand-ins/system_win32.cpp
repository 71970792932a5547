// The stand-in's system services on Windows.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>

#include "common/text.h"
#include "tests/stand-ins/stand_in.h"

// The C runtime's own parse of the command line, the one a wmain program receives.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expandWildcards,
                              int* startupInfo);

namespace pelluvia::standin {

namespace {

void startWinsock() {
    // The static initialiser runs WSAStartup on the first call only, even with several threads, so
    // each function that opens a socket can call this freely.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// Accepts dotted-decimal text only. A host name gives nullopt, which the callers report as "not an
// IPv4 address".
std::optional<sockaddr_in> ipv4Address(const std::string& host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

std::string failure(const std::string& call, const std::string& host, uint16_t port, int code) {
    wchar_t* text = nullptr;
    // FormatMessageW allocates the buffer and stores its address through the cast pointer, hence
    // the LocalFree below. Inserts are ignored because no arguments are supplied for placeholders
    // in the system's text.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // text stays null when the system has no message for the code, and the number is reported in
    // its place.
    std::string message = text ? narrow(text) : "winsock error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return call + " " + host + ":" + std::to_string(port) + ": " + message;
}

void writeAll(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit size, so the length is capped at 1 GiB before the cast; 3 GiB
        // goes out in at least three writes.
        const DWORD size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 30));
        if (!WriteFile(handle, bytes.data(), size, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

}  // namespace

// Gives the line as the process received it, with quotes and spacing intact, which parsedArguments
// does not keep.
std::string rawCommandLine() {
    return narrow(GetCommandLineW());
}

std::vector<std::string> parsedArguments() {
    int count = 0;
    wchar_t** arguments = nullptr;
    wchar_t** environment = nullptr;
    int startupInfo = 0;
    std::vector<std::string> out;
    // The 0 turns wildcard expansion off, so an argument such as *.txt stays as typed. The arrays
    // belong to the C runtime and are not freed here.
    if (__wgetmainargs(&count, &arguments, &environment, 0, &startupInfo) != 0) return out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(arguments[i]));
    return out;
}

std::string currentFolderAtStart() {
    // Evaluated on the first call and kept, so that call must come before anything changes the
    // current folder.
    static const std::string folder = [] {
        wchar_t buffer[32768];
        const DWORD length = GetCurrentDirectoryW(32768, buffer);
        return narrow(std::wstring_view(buffer, length));
    }();
    return folder;
}

std::string startupSettings() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Reads back the block the parent passed to CreateProcess. Flags of 0x100 with a show value of
    // 0 give "flags=0x00000100 show=0".
    GetStartupInfoW(&startup);
    char text[64];
    snprintf(text, sizeof text, "flags=0x%08lx show=%u", static_cast<unsigned long>(startup.dwFlags),
             static_cast<unsigned>(startup.wShowWindow));
    return text;
}

void writeOut(std::string_view bytes) {
    writeAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

void writeErr(std::string_view bytes) {
    writeAll(GetStdHandle(STD_ERROR_HANDLE), bytes);
}

bool appendToFile(const std::string& path, std::string_view bytes) {
    // Asking for FILE_APPEND_DATA without general write access makes each write land at the end of
    // the file. The share flags let other processes read and write it meanwhile, and OPEN_ALWAYS
    // creates it if absent.
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    CloseHandle(file);
    return ok;
}

// When the writer closes a pipe, ReadFile fails instead of returning zero bytes, so both outcomes
// count as the end of input.
uint64_t readInputToEnd() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    uint64_t total = 0;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
    return total;
}

// The number is used as a handle of this process, so it has to be one opened or inherited here;
// otherwise WriteFile fails and the result is false. A short write is also false.
bool writeToHandleValue(uint64_t value, std::string_view bytes) {
    DWORD written = 0;
    return WriteFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), bytes.data(),
                     static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

void sleepMilliseconds(uint32_t milliseconds) {
    Sleep(milliseconds);
}

// Nothing is raised on Windows, and false tells the caller so.
bool raiseSignal(int) {
    return false;
}

// An empty optional tells a caller that no report exists here, which differs from a report that
// lists no signals.
std::optional<std::string> signalReport() {
    return std::nullopt;
}

void exitWith(uint32_t code) {
    // All 32 bits reach the parent, so a code such as 0xC0000005 survives, while the POSIX side
    // keeps the low eight.
    ExitProcess(code);
}

uint32_t processId() {
    return GetCurrentProcessId();
}

namespace {

std::string lastErrorText(const std::string& call) {
    // Read before the calls below, which may replace the thread's last error.
    const DWORD code = GetLastError();
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = text ? narrow(text) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return call + ": " + message;
}

// The event of the graceful stop, held for the life of the process.
HANDLE gracefulStopEvent = nullptr;

}  // namespace

bool prepareForGracefulStop(std::string& error) {
    const std::string name = apacheShutdownEventName(processId());
    // Manual reset, as Apache's parent makes it: whoever sets it, the parent sees it set.
    gracefulStopEvent = CreateEventW(nullptr, TRUE, FALSE, wide(name).c_str());
    if (gracefulStopEvent == nullptr) {
        error = lastErrorText("CreateEvent " + name);
        return false;
    }
    return true;
}

// Needs a successful prepareForGracefulStop first, which stores the handle. An event set before
// this call stays set, so the wait then returns at once.
void waitForGracefulStop() {
    WaitForSingleObject(gracefulStopEvent, INFINITE);
}

bool apacheParentListens() {
    return false;
}

std::optional<int64_t> startCopyOfSelf(const std::string& variable, const std::string& value, std::string& error) {
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    // A result equal to the buffer size means the path was cut off, so it is refused along with
    // outright failure.
    if (length == 0 || length == 32768) {
        error = lastErrorText("GetModuleFileName");
        return std::nullopt;
    }
    // The copy inherits this environment, with the variable added.
    SetEnvironmentVariableW(wide(variable).c_str(), wide(value).c_str());
    // CreateProcessW may write into the command line it is given, so it gets a modifiable copy of
    // this process's own.
    std::wstring commandLine = GetCommandLineW();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // With this flag the copy uses the three handles below as its standard streams. They reach it
    // only if they are inheritable.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &started)) {
        error = lastErrorText("CreateProcess " + narrow(self));
        return std::nullopt;
    }
    // The thread handle is not needed again. The process handle stays open because it is the
    // returned value, and endCopy closes it.
    CloseHandle(started.hThread);
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(started.hProcess));
}

// Expects the process handle from startCopyOfSelf, not a process id, and closes it, so call this
// once per copy. Termination is only requested by the first call; the wait makes sure the process
// has ended.
void endCopy(int64_t copy) {
    const auto process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(copy));
    TerminateProcess(process, 0);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
}

Socket listenTcp(const std::string& host, uint16_t port, std::string& error) {
    startWinsock();
    const std::optional<sockaddr_in> address = ipv4Address(host, port);
    if (!address) {
        error = "not an IPv4 address: " + host;
        return -1;
    }
    // Not inherited by anything this program might start.
    const SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET) {
        error = failure("socket", host, port, WSAGetLastError());
        return -1;
    }
    // SO_REUSEADDR is not set here as it is on POSIX, because on Windows it lets a second socket
    // bind a port already in use.
    if (bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        // The error is read before closesocket, which may replace it.
        error = failure("bind", host, port, WSAGetLastError());
        closesocket(listener);
        return -1;
    }
    if (listen(listener, SOMAXCONN) != 0) {
        error = failure("listen", host, port, WSAGetLastError());
        closesocket(listener);
        return -1;
    }
    return static_cast<Socket>(listener);
}

Socket acceptTcp(Socket listener) {
    const SOCKET connection = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    // INVALID_SOCKET is an unsigned value, so it is turned into the -1 that callers on both
    // systems test for.
    return connection == INVALID_SOCKET ? -1 : static_cast<Socket>(connection);
}

Socket connectTcp(const std::string& host, uint16_t port, std::string& error) {
    startWinsock();
    const std::optional<sockaddr_in> address = ipv4Address(host, port);
    if (!address) {
        error = "not an IPv4 address: " + host;
        return -1;
    }
    // startCopyOfSelf passes on inheritable handles. A copy holding this connection would keep it
    // open after closeSocket, and the peer would not see it end.
    const SOCKET connection = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (connection == INVALID_SOCKET) {
        error = failure("socket", host, port, WSAGetLastError());
        return -1;
    }
    if (connect(connection, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        error = failure("connect", host, port, WSAGetLastError());
        closesocket(connection);
        return -1;
    }
    return static_cast<Socket>(connection);
}

// Zero means the peer closed its side and a negative result means an error; both end the loop and
// return what has arrived.
std::string receiveUntilClosed(Socket socket) {
    std::string received;
    char buffer[4096];
    for (;;) {
        const int got = recv(static_cast<SOCKET>(socket), buffer, sizeof buffer, 0);
        if (got <= 0) return received;
        received.append(buffer, static_cast<size_t>(got));
    }
}

bool sendAll(Socket socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // send takes an int length, so each call offers at most 1 MiB; 2.5 MiB needs at least
        // three calls.
        const int size = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
        const int sent = ::send(static_cast<SOCKET>(socket), bytes.data(), size, 0);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

void closeSocket(Socket socket) {
    closesocket(static_cast<SOCKET>(socket));
}

}  // namespace pelluvia::standin

#endif

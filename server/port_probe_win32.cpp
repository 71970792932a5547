#include "server/port_probe.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <cstring>

namespace pelluvia {

namespace {

// Winsock is started once for the life of the process, on first use; it is never cleaned up.
bool winsockStarted() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// The build number of the running Windows. RtlGetVersion tells the truth; GetVersionEx reports
// an old Windows to programs without a compatibility manifest, and ours have no manifest.
// 0 when it cannot be had.
uint32_t windowsBuildNumber() {
    static const uint32_t build = [] () -> uint32_t {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (ntdll == nullptr) return 0;
        using RtlGetVersionProc = LONG(WINAPI*)(OSVERSIONINFOW*);
        auto procRtlGetVersion = reinterpret_cast<RtlGetVersionProc>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (procRtlGetVersion == nullptr) return 0;
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        if (procRtlGetVersion(&info) != 0) return 0;
        return info.dwBuildNumber;
    }();
    return build;
}

// Asks for a refused connection to end the attempt instead of being retried. Systems (and Wine)
// without the control answer with an error, which is ignored: the attempt goes on without it.
void limitSynRetransmissions(SOCKET s) {
    TCP_INITIAL_RTO_PARAMETERS parameters{};
    parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    parameters.MaxSynRetransmissions = initialRtoMaxSynRetransmissions(windowsBuildNumber());
    DWORD returned = 0;
    WSAIoctl(s, SIO_TCP_INITIAL_RTO, &parameters, sizeof parameters, nullptr, 0, &returned, nullptr,
             nullptr);
}

// Waits until the connect started on `s` has finished or `giveUpAt` has come; true when it
// finished with an established connection. Winsock reports a failed connect as an exception.
bool connectFinished(SOCKET s, std::chrono::steady_clock::time_point giveUpAt) {
    auto left = giveUpAt - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto micros = std::chrono::ceil<std::chrono::microseconds>(left).count();
    timeval wait{};
    wait.tv_sec = static_cast<long>(micros / 1000000);
    wait.tv_usec = static_cast<long>(micros % 1000000);

    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    if (select(0, nullptr, &writable, &failed, &wait) <= 0) return false;
    if (!FD_ISSET(s, &writable)) return false;
    int error = 0;
    int size = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) return false;
    return error == 0;
}

}  // namespace

bool connectBefore(const IPv4Endpoint& endpoint, std::chrono::steady_clock::time_point giveUpAt) {
    if (!winsockStarted()) return false;
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return false;

    limitSynRetransmissions(s);
    bool connected = false;
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) == 0) {
        sockaddr_in destination{};
        destination.sin_family = AF_INET;
        destination.sin_port = htons(endpoint.port);
        std::memcpy(&destination.sin_addr, endpoint.address.data(), endpoint.address.size());
        if (connect(s, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == 0) {
            connected = true;
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            connected = connectFinished(s, giveUpAt);
        }
    }
    // Closing also abandons a connect still in progress.
    closesocket(s);
    return connected;
}

}  // namespace pelluvia

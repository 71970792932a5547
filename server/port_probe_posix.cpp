#include "server/port_probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelluvia {

namespace {

// Milliseconds left until `when`, rounded up so that a wait never ends just before it.
int millisecondsUntil(std::chrono::steady_clock::time_point when) {
    auto left = when - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits until the connect started on `fd` has finished or `giveUpAt` has come; true when it
// finished with an established connection.
bool connectFinished(int fd, std::chrono::steady_clock::time_point giveUpAt) {
    for (;;) {
        int wait = millisecondsUntil(giveUpAt);
        if (wait == 0) return false;
        pollfd entry{fd, POLLOUT, 0};
        int ready = poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
        return error == 0;
    }
}

}  // namespace

bool connectBefore(const IPv4Endpoint& endpoint, std::chrono::steady_clock::time_point giveUpAt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(endpoint.port);
    std::memcpy(&destination.sin_addr, endpoint.address.data(), endpoint.address.size());

    bool connected = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        connected = connectFinished(fd, giveUpAt);
    }
    // Closing also abandons a connect still in progress.
    close(fd);
    return connected;
}

}  // namespace pelluvia

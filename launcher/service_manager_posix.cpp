#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "common/environment.h"
#include "launcher/service_manager.h"

namespace pelluvia {

namespace {

// The notification socket's address as the manager gave it; empty without one. Written once by
// takeNotificationSocket before any other thread starts, only read afterwards.
std::string notificationSocket;

// Sends one datagram to the notification socket. The address is a path, or an abstract socket
// name when it begins with "@" (its first byte is then a NUL).
void notify(std::string_view message) {
    if (notificationSocket.empty()) return;
    if (notificationSocket[0] != '/' && notificationSocket[0] != '@') return;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (notificationSocket.size() >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, notificationSocket.data(), notificationSocket.size());
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    // A path is terminated by the NUL after it (when there is room); an abstract name is not.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notificationSocket.size() +
                                                    (notificationSocket[0] == '/' ? 1 : 0));

    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0) return;
    (void)sendto(sender, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 length);
    close(sender);
}

}  // namespace

bool runsUnderServiceManager() {
    const std::optional<std::string> execPid = getEnvironmentVariable("SYSTEMD_EXEC_PID");
    return startedByServiceManager(execPid ? std::optional<std::string_view>(*execPid) : std::nullopt,
                                   static_cast<uint32_t>(getpid()));
}

void takeNotificationSocket() {
    notificationSocket = getEnvironmentVariable("NOTIFY_SOCKET").value_or("");
    unsetenv("NOTIFY_SOCKET");
}

void notifyReady() {
    notify("READY=1");
}

void notifyStopping() {
    notify("STOPPING=1");
}

void notifyStatus(const std::string& text) {
    notify("STATUS=" + text);
}

void notifyWatchdog() {
    notify("WATCHDOG=1");
}

}  // namespace pelluvia

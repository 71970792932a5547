#include <signal.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>

#include "server/web_server.h"

namespace pelluvia {

MaybeError askApacheToStop(const ChildProcess& httpd) {
    // SIGWINCH is Apache's graceful stop: no new connections, the requests in flight finish
    // within GracefulShutdownTimeout. Through the pidfd it reaches only this process.
    if (pidfd_send_signal(httpd.handle(), SIGWINCH, nullptr, 0) != 0) {
        return syscallError("pidfd_send_signal", systemError(static_cast<uint32_t>(errno)));
    }
    return std::nullopt;
}

}  // namespace pelluvia

#include <windows.h>

#include <string>

#include "common/text.h"
#include "server/web_server.h"

namespace pelluvia {

MaybeError askApacheToStop(const ChildProcess& httpd) {
    // Apache's parent on Windows waits on an event named after its process id; "httpd -k
    // shutdown" sets the same event. The parent then tells its child process to finish the
    // requests in flight and ends with it.
    const std::string name = "ap" + std::to_string(httpd.pid()) + "_shutdown";
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide(name).c_str());
    if (event == nullptr) return syscallError("OpenEvent " + name, systemError(GetLastError()));
    MaybeError error;
    if (!SetEvent(event)) error = syscallError("SetEvent " + name, systemError(GetLastError()));
    CloseHandle(event);
    return error;
}

}  // namespace pelluvia

#include "launcher/session_end.h"

#include "server/log.h"
#include "server/shutdown.h"
#include "webview/webview.h"

namespace pelluvia {

void watchSessionEnd(std::function<void()> onStop) {
    // The session's end comes as a signal. What is left: the display going away under the
    // window (the X server ends with the session), which would end the launcher inside GTK.
    setDisplayLostHandler([onStop = std::move(onStop)] {
        logf("%s", displayLostLogLine);
        onStop();
        endProcess(0);
    });
}

void waitForStop() {
    waitForever();
}

}  // namespace pelluvia

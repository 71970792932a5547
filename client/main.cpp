// pelluvia-client: shows the school's application from its server in a window of its own.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "client/places.h"
#include "client/runtime_help.h"
#include "client/server_address.h"
#include "common/files.h"
#include "desktop/message_box.h"
#include "common/paths.h"
#include "desktop/startup.h"
#include "webview/webview.h"

using namespace pelluvia;

namespace {

// The client has no console and keeps no log: a failed start is told in a dialog only.
[[noreturn]] void fatal(const std::string& message) {
    messageBox("Pelluvia \u2014 could not start", message);
    std::_Exit(1);
}

}  // namespace

int main() {
    // The window and the error dialog live on this thread.
    initMainThread();

    // 1.-2. The install folder is the folder of this executable.
    Result<std::string> exePath = executablePath();
    if (!exePath) fatal("Could not find its own install location.\n\n" + exePath.error().text);
    const std::string installDir = parentPath(*exePath);

    // 3. The server's address, from the file the installer wrote (beside this program, or where the
    // Linux package keeps it), unless this start was given one.
    const std::optional<std::string> givenAddress = serverAddressOverride();
    Result<std::string> address =
        givenAddress ? normaliseServerAddress(*givenAddress) : readServerAddressFrom(serverAddressFolders(installDir));
    if (!address) {
        fatal("Could not read the server address.\n\n" + address.error().text + "\n\n" +
              std::string(addressAgainAdvice()));
    }

    // 4. The window needs the web-view runtime.
    Result<std::string> version = webviewRuntimeVersion();
    if (!version || version->empty()) fatal(std::string(runtimeMissingMessage()));

    // 5.-6. The window; the host has said on standard error why, when there is none.
    WebWindowSpec spec;
    spec.windowTitle = "Pelluvia";
    spec.outerWidth = 1280;
    spec.outerHeight = 800;
    spec.iconResourceId = 1;
    spec.centerOnScreen = true;
    spec.userDataDir = browserDataDir(installDir);
    spec.developerMode = false;
    spec.focusOnActivate = false;
    std::unique_ptr<WebWindow> window = createWebWindow(spec);
    if (!window) {
        fatal("Could not open the Pelluvia window.\n\nDetails may have been printed above if this was run from a "
              "command prompt.");
    }

    // 7. Always plain HTTP to the launcher's web server, whatever scheme the file held.
    window->navigate("http://" + *address + "/");

    // 8.-9. Until the user closes the window.
    window->run();
    window->destroy();
    return 0;
}

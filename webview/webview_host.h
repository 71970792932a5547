// The parts of the web-view window host that need no system: the page's calls to the host and
// their answers, the window's position, what the loader's version answer means, and the host's
// diagnostic lines. The platform files build the window on these.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "desktop/host_line.h"
#include "webview/webview.h"

namespace pelluvia {

// Every document gets this script before its own: it gives pages window.external.invoke(text),
// which posts the text to the host.
inline constexpr std::string_view documentCreatedScript =
    "window.external={invoke:s=>window.chrome.webview.postMessage(s)}";

// A call a page posted: {"id": integer, "method": text, "params": list}.
struct RpcCall {
    int64_t id = 0;
    std::string method;
    std::string params;  // the list as JSON text
};

// Reads a posted text as a call. The error's text says what is wrong with it.
Result<RpcCall> parseRpcCall(std::string_view text);

// The script that answers call `id`: the host binds no method, so every call resolves to null.
std::string rpcAnswerScript(int64_t id);

// One coordinate of a window's top-left corner that centres it on a screen: half of what the
// screen has more than the window, rounded down (so negative when the window is larger).
int centredOrigin(int screenSize, unsigned windowSize);

// A rectangle on the screen: its top-left corner and its size.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Where a centred window of outer size `outerWidth` x `outerHeight` goes on the primary monitor,
// whose whole area is `screen` and whose work area (the screen less taskbars and panels) is
// `workArea`. Each direction on its own: a window larger than the work area takes the work area's
// size and starts at its edge; one that fits keeps its size and is centred on the screen
// (centredOrigin), then moved just enough to lie inside the work area. So the title bar is always
// on the screen and never under a panel, and a screen large enough gives the plain centred window.
ScreenRect placeCentredWindow(const ScreenRect& screen, const ScreenRect& workArea, unsigned outerWidth,
                              unsigned outerHeight);

// What the loader's answer to the version question means: a failure whose low 16 bits are 2
// (file not found) is "not installed", an empty version without error; any other failure is an
// error; success gives the version (none at all counts as not installed).
Result<std::string> versionFromLoaderAnswer(uint32_t hresult, const std::optional<std::string>& version);

// True when a runtime's registered version ("pv") says it is installed: not empty, not "0.0.0.0".
bool isInstalledVersion(std::string_view registeredVersion);

// While the application cannot be reached, a window shows a page of ours in place of the web
// engine's error page and loads the application again after this long, until it answers.
inline constexpr std::chrono::seconds unreachableRetryInterval{5};

// The title of that page.
inline constexpr std::string_view unreachablePageTitle = "Pelluvia Server cannot be reached";

// That page, for a window that was loading `url`: it names the server's address (the host and
// port of `url`) and the address itself, both HTML-escaped, and `note` (escaped) as a paragraph
// of its own when it is not empty. The page has no script and no link; the window itself loads
// `url` again.
std::string unreachablePageHtml(std::string_view url, std::string_view note = "");

// The note the windows' page shows while it is set: the launcher sets it while it starts one of
// its servers again, and empties it once the server is back. Safe from any thread.
void setUnreachableNote(std::string note);
std::string unreachableNote();

// The host and port of `url` ("192.168.1.20:8080" of "http://192.168.1.20:8080/install/"): what
// lies between "//" and the next "/", "?" or "#"; the whole text when it has no "//".
std::string_view urlAddress(std::string_view url);

// `text` with the five characters that HTML gives a meaning escaped (& < > " ').
std::string htmlEscape(std::string_view text);

// WebView2's COREWEBVIEW2_WEB_ERROR_STATUS of a failed navigation: true when the server could not
// be reached (no connection, refused, timed out, reset or cut off, name not found, no network, no
// valid answer), false for the others: the server answered with an error page of its own
// (UNKNOWN), the navigation was cancelled, certificate errors, redirects and authentication.
bool isUnreachableWebErrorStatus(int status);

// A window whose preparation failed: showWebWindow writes `failure` as its line and gives nothing.
class FailedWebWindow final : public PreparedWebWindow {
public:
    explicit FailedWebWindow(std::string failureLine) : failure(std::move(failureLine)) {}
    const std::string failure;
};

}  // namespace pelluvia

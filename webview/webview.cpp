// What the web-view window host does the same way on every platform.
#include "webview/webview_host.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "webview/webview.h"

namespace pelluvia {

// Each failed check comes back as an error value, not an exception, and the first one that fails
// (id, then method, then params) decides the text. The params leave as compact JSON text, so a
// list written as [1, "a"] arrives as [1,"a"].
Result<RpcCall> parseRpcCall(std::string_view text) {
    nlohmann::json call;
    try {
        call = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        return std::unexpected(plainError(error.what()));
    }
    if (!call.is_object()) {
        return std::unexpected(plainError("the call is not a JSON object"));
    }
    const auto id = call.find("id");
    // The parser stores non-negative whole numbers as unsigned, so the upper limit is checked by
    // hand: 9223372036854775808 would turn negative as int64_t. 1.0 is a floating-point number and
    // is refused too.
    const bool idFits = id != call.end() && id->is_number_integer() &&
                        !(id->is_number_unsigned() &&
                          id->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!idFits) {
        return std::unexpected(plainError("the call has no integer \"id\""));
    }
    const auto method = call.find("method");
    if (method == call.end() || !method->is_string()) {
        return std::unexpected(plainError("the call has no text \"method\""));
    }
    const auto params = call.find("params");
    if (params == call.end() || !params->is_array()) {
        return std::unexpected(plainError("the call has no list \"params\""));
    }
    return RpcCall{id->get<int64_t>(), method->get<std::string>(), params->dump()};
}

// The script resolves the page's waiting entry with null, then clears it so that it does not pile
// up. Only the decimal digits and a possible minus sign go in, so nothing needs quoting.
std::string rpcAnswerScript(int64_t id) {
    const std::string number = std::to_string(id);
    return "window._rpc[" + number + "].resolve(null); window._rpc[" + number + "] = undefined";
}

// A 1280 wide window on a 1920 wide screen starts at 320. At 801 on 800 the spare is -1 and the
// result -1, where plain division would give 0.
int centredOrigin(int screenSize, unsigned windowSize) {
    // Both sides are widened first, because mixing int and unsigned would turn a negative
    // difference into a huge positive one.
    const int64_t spare = static_cast<int64_t>(screenSize) - static_cast<int64_t>(windowSize);
    // Division rounds toward zero; the corner is rounded down, also below zero.
    return static_cast<int>(spare >= 0 ? spare / 2 : (spare - 1) / 2);
}

namespace {

// One direction of placeCentredWindow: the start and the size along it.
std::pair<int, int> placeAlong(int screenStart, int screenSize, int workStart, int workSize, unsigned windowSize) {
    // A window too large for the work area is shrunk to fill it exactly. This return also keeps
    // the upper bound of the clamp below from falling under its lower one.
    if (static_cast<int64_t>(windowSize) > workSize) {
        return {workStart, workSize};
    }
    const int size = static_cast<int>(windowSize);
    const int centred = screenStart + centredOrigin(screenSize, windowSize);
    // With a 1080 high screen, a work area from 40 to 1080 and a window of 1030, centring gives 25
    // and the clamp to 40..50 moves it to 40.
    return {std::clamp(centred, workStart, workStart + workSize - size), size};
}

}  // namespace

// Centring is measured on the whole screen; the work area only limits the result. The two axes are
// independent, so one may be shrunk while the other is centred.
ScreenRect placeCentredWindow(const ScreenRect& screen, const ScreenRect& workArea, unsigned outerWidth,
                              unsigned outerHeight) {
    const auto [x, width] = placeAlong(screen.x, screen.width, workArea.x, workArea.width, outerWidth);
    const auto [y, height] = placeAlong(screen.y, screen.height, workArea.y, workArea.height, outerHeight);
    return {x, y, width, height};
}

Result<std::string> versionFromLoaderAnswer(uint32_t hresult, const std::optional<std::string>& version) {
    const bool failed = (hresult & 0x80000000u) != 0;
    // Code 2 is "file not found", as in 0x80070002, and means no runtime rather than an error. The
    // facility bits are not compared.
    if (failed && (hresult & 0xFFFFu) == 2) {
        return std::string();
    }
    if (failed) {
        return std::unexpected(
            plainError(format("GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x%X", hresult)));
    }
    return version.value_or(std::string());
}

bool isInstalledVersion(std::string_view registeredVersion) {
    return !registeredVersion.empty() && registeredVersion != "0.0.0.0";
}

// The result is a view into the caller's text and must not outlive it. A port stays in, and text
// without a double slash comes back whole.
std::string_view urlAddress(std::string_view url) {
    const size_t slashes = url.find("//");
    if (slashes == std::string_view::npos) {
        return url;
    }
    const std::string_view rest = url.substr(slashes + 2);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// One pass over the input keeps the ampersands of inserted entities from being escaped again.
std::string htmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

namespace {

// Guards the text below, which the getter copies out while still holding the lock.
std::mutex unreachableNoteLock;
std::string unreachableNoteText;

}  // namespace

void setUnreachableNote(std::string note) {
    std::lock_guard<std::mutex> lock(unreachableNoteLock);
    unreachableNoteText = std::move(note);
}

std::string unreachableNote() {
    std::lock_guard<std::mutex> lock(unreachableNoteLock);
    return unreachableNoteText;
}

// The page has no script or refresh of its own, so the repeated attempts it announces must come
// from the host. An empty note leaves out its paragraph.
std::string unreachablePageHtml(std::string_view url, std::string_view note) {
    const std::string seconds = std::to_string(unreachableRetryInterval.count());
    const std::string notePart = note.empty() ? "" : "<p>" + htmlEscape(note) + "</p>\n";
    return "<!doctype html>\n"
           "<html><head><meta charset=\"utf-8\"><title>" + std::string(unreachablePageTitle) + "</title>\n"
           "<style>body{font-family:sans-serif;margin:12% 10%;color:#222;background:#fff}"
           "h1{font-size:1.5em;font-weight:normal}p{color:#555}</style></head>\n"
           "<body><h1>Pelluvia Server at <b>" + htmlEscape(urlAddress(url)) +
           "</b> cannot be reached right now.</h1>\n" + notePart +
           "<p>Trying again every " + seconds + " seconds\u2026 The application appears here as soon as it answers.</p>\n"
           "<p>Address: " + htmlEscape(url) + "</p>\n"
           "</body></html>\n";
}

// Any value not listed, 0 included, gives false.
bool isUnreachableWebErrorStatus(int status) {
    switch (status) {
    case 6:   // SERVER_UNREACHABLE
    case 7:   // TIMEOUT
    case 8:   // ERROR_HTTP_INVALID_SERVER_RESPONSE: no valid answer, as from a server stopping
    case 9:   // CONNECTION_ABORTED
    case 10:  // CONNECTION_RESET
    case 11:  // DISCONNECTED: no network
    case 12:  // CANNOT_CONNECT: refused
    case 13:  // HOST_NAME_NOT_RESOLVED
        return true;
    default:
        return false;
    }
}

// Blocks the thread without handling messages, and returns at once when the deadline has passed.
void PreparedWebWindow::getReadyUntil(std::chrono::steady_clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
}

std::unique_ptr<WebWindow> createWebWindow(const WebWindowSpec& spec) {
    return showWebWindow(prepareWebWindow(spec));
}

}  // namespace pelluvia

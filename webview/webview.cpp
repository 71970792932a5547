// What the web-view window host does the same way on every platform.
#include "webview/webview_host.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "webview/webview.h"

namespace pelluvia {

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

std::string rpcAnswerScript(int64_t id) {
    const std::string number = std::to_string(id);
    return "window._rpc[" + number + "].resolve(null); window._rpc[" + number + "] = undefined";
}

int centredOrigin(int screenSize, unsigned windowSize) {
    const int64_t spare = static_cast<int64_t>(screenSize) - static_cast<int64_t>(windowSize);
    // Division rounds toward zero; the corner is rounded down, also below zero.
    return static_cast<int>(spare >= 0 ? spare / 2 : (spare - 1) / 2);
}

namespace {

// One direction of placeCentredWindow: the start and the size along it.
std::pair<int, int> placeAlong(int screenStart, int screenSize, int workStart, int workSize, unsigned windowSize) {
    if (static_cast<int64_t>(windowSize) > workSize) {
        return {workStart, workSize};
    }
    const int size = static_cast<int>(windowSize);
    const int centred = screenStart + centredOrigin(screenSize, windowSize);
    return {std::clamp(centred, workStart, workStart + workSize - size), size};
}

}  // namespace

ScreenRect placeCentredWindow(const ScreenRect& screen, const ScreenRect& workArea, unsigned outerWidth,
                              unsigned outerHeight) {
    const auto [x, width] = placeAlong(screen.x, screen.width, workArea.x, workArea.width, outerWidth);
    const auto [y, height] = placeAlong(screen.y, screen.height, workArea.y, workArea.height, outerHeight);
    return {x, y, width, height};
}

Result<std::string> versionFromLoaderAnswer(uint32_t hresult, const std::optional<std::string>& version) {
    const bool failed = (hresult & 0x80000000u) != 0;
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

void PreparedWebWindow::getReadyUntil(std::chrono::steady_clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
}

std::unique_ptr<WebWindow> createWebWindow(const WebWindowSpec& spec) {
    return showWebWindow(prepareWebWindow(spec));
}

}  // namespace pelluvia

#include "server/port_probe.h"

#include <thread>
#include <utility>

namespace pelluvia {

namespace {

PauseWork pauseWork;

// One pause of waitForPort: the pause work, if any, then sleep for what is left.
void pauseBetweenAttempts() {
    const auto pauseEnd = std::chrono::steady_clock::now() + pauseAfterFailedAttempt;
    if (pauseWork) pauseWork(pauseEnd);
    // On Windows a sleep can end a few microseconds before the time asked for (the system's
    // sleep and the steady clock tick differently), so sleep again until the end has passed.
    while (std::chrono::steady_clock::now() < pauseEnd) std::this_thread::sleep_until(pauseEnd);
}

// A decimal number without sign or leading zeros ("0" itself is fine), at most `max`.
std::optional<uint32_t> parseDecimal(std::string_view text, uint32_t max) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

}  // namespace

std::optional<IPv4Endpoint> parseIPv4Endpoint(std::string_view addr) {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = addr.substr(0, colon);
    auto port = parseDecimal(addr.substr(colon + 1), 65535);
    if (!port) return std::nullopt;

    IPv4Endpoint endpoint;
    endpoint.port = static_cast<uint16_t>(*port);
    for (size_t i = 0; i < 4; ++i) {
        size_t dot = host.find('.');
        bool last = i == 3;
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        auto part = parseDecimal(last ? host : host.substr(0, dot), 255);
        if (!part) return std::nullopt;
        endpoint.address[i] = static_cast<uint8_t>(*part);
        if (!last) host.remove_prefix(dot + 1);
    }
    return endpoint;
}

void setPauseWork(PauseWork work) {
    pauseWork = std::move(work);
}

bool connectOnce(std::string_view addr) {
    // The limit runs from here, so reading the address and creating the socket count against it.
    const auto giveUpAt = std::chrono::steady_clock::now() + connectAttemptLimit;
    auto endpoint = parseIPv4Endpoint(addr);
    if (!endpoint) return false;
    return connectBefore(*endpoint, giveUpAt);
}

bool waitForPort(std::string_view addr, std::chrono::nanoseconds timeout) {
    return waitForPort(addr, timeout, [] { return true; });
}

bool waitForPort(std::string_view addr, std::chrono::nanoseconds timeout, const std::function<bool()>& keepWaiting) {
    using Clock = std::chrono::steady_clock;
    if (timeout <= std::chrono::nanoseconds::zero()) return false;
    const auto start = Clock::now();
    // A timeout too large to add to the clock waits for good instead of wrapping around.
    const auto deadline = timeout > Clock::time_point::max() - start ? Clock::time_point::max()
                                                                     : start + timeout;
    while (Clock::now() < deadline && keepWaiting()) {
        if (connectOnce(addr)) return true;
        // Taken even when the deadline passed during the attempt: at most two attempts a second.
        pauseBetweenAttempts();
    }
    return false;
}

uint8_t initialRtoMaxSynRetransmissions(uint32_t windowsBuild) {
    constexpr uint32_t firstBuildWithoutRetransmissions = 16299;
    constexpr uint8_t noSynRetransmissions = 0xFE;
    return windowsBuild >= firstBuildWithoutRetransmissions ? noSynRetransmissions : 1;
}

}  // namespace pelluvia

// Waiting until a local TCP port accepts connections.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace pelluvia {

// Tries to connect to `addr` ("a.b.c.d:port") until one connection succeeds or `timeout` has
// passed: each attempt is limited to 500 ms and a failed one is followed by a 500 ms pause.
// A connection that succeeds is closed at once without sending or reading anything.
// The deadline is read on a monotonic clock; a `timeout` of zero or less makes no attempt.
bool waitForPort(std::string_view addr, std::chrono::nanoseconds timeout);

// Like waitForPort, and gives up at once, before any further attempt, when `keepWaiting` says
// false (the server that was to answer has ended, say).
bool waitForPort(std::string_view addr, std::chrono::nanoseconds timeout, const std::function<bool()>& keepWaiting);

// The limit on one connection attempt, and the pause after a failed one.
inline constexpr std::chrono::milliseconds connectAttemptLimit{500};
inline constexpr std::chrono::milliseconds pauseAfterFailedAttempt{500};

// What waitForPort does in its pauses instead of only sleeping: `work` is given the moment the
// pause ends and should return by then; the pause lasts until then either way. Set for the time
// the launcher's window gets ready while the servers start; empty again, the pauses only sleep.
// For the waits of the main thread only.
using PauseWork = std::function<void(std::chrono::steady_clock::time_point pauseEnd)>;
void setPauseWork(PauseWork work);

// An IPv4 address and a port, as one connection attempt needs them.
struct IPv4Endpoint {
    std::array<uint8_t, 4> address{};
    uint16_t port = 0;
};

// Reads "a.b.c.d:port": four decimal numbers 0..255 without leading zeros, a colon and a decimal
// port 0..65535. Names are not looked up: anything else gives nothing.
std::optional<IPv4Endpoint> parseIPv4Endpoint(std::string_view addr);

// One connection attempt to `addr`, reading the address included, ended after
// connectAttemptLimit. True when the TCP handshake completed; the connection is closed again.
bool connectOnce(std::string_view addr);

// The platform's half of an attempt: one non-blocking connect to `endpoint`, given up at
// `giveUpAt`. The socket is never inherited by child programs and is always closed before this
// returns.
bool connectBefore(const IPv4Endpoint& endpoint, std::chrono::steady_clock::time_point giveUpAt);

// The MaxSynRetransmissions value of SIO_TCP_INITIAL_RTO for a Windows build number: no
// retransmission at all (0xFE, TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS) from Windows 10 build
// 16299 on, where the value exists; one retransmission on older systems. Either way a refused
// connection to a loopback address ends the attempt at once instead of after retries.
uint8_t initialRtoMaxSynRetransmissions(uint32_t windowsBuild);

}  // namespace pelluvia

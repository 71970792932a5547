#include "server/port_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace pelluvia {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The few socket calls the tests make, the same on both systems.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket noSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
void setNonBlocking(Socket s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
struct WinsockForTests {
    WinsockForTests() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
const WinsockForTests winsockForTests;
#else
using Socket = int;
constexpr Socket noSocket = -1;
void closeSocket(Socket s) { close(s); }
void setNonBlocking(Socket s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }
#endif

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// True when `s` becomes readable (a pending connection, data or end of file) within `wait`.
bool readable(Socket s, std::chrono::milliseconds wait) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit{};
    limit.tv_sec = static_cast<long>(wait.count() / 1000);
    limit.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
    return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &limit) > 0;
}

// A TCP listener on 127.0.0.1, on a port the system picks unless one is given.
class Listener {
public:
    explicit Listener(uint16_t port = 0, int backlog = 16) {
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = loopback(port);
        if (socket_ == noSocket ||
            bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(socket_, backlog) != 0) {
            ADD_FAILURE() << "could not listen on 127.0.0.1:" << port;
            return;
        }
        socklen_t size = sizeof address;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() {
        if (socket_ != noSocket) closeSocket(socket_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next pending connection, or noSocket when none comes within `wait`.
    Socket acceptWithin(std::chrono::milliseconds wait) {
        if (!readable(socket_, wait)) return noSocket;
        return accept(socket_, nullptr, nullptr);
    }

private:
    Socket socket_ = noSocket;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on: one the system handed out and took back.
uint16_t freePort() {
    Listener listener;
    return listener.port();
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ParseIPv4Endpoint, ReadsDottedDecimalAndPort) {
    auto endpoint = parseIPv4Endpoint("127.0.0.1:33069");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->address, (std::array<uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(endpoint->port, 33069);

    endpoint = parseIPv4Endpoint("255.0.10.200:65535");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->address, (std::array<uint8_t, 4>{255, 0, 10, 200}));
    EXPECT_EQ(endpoint->port, 65535);
}

TEST(ParseIPv4Endpoint, RejectsWhatIsNotAnIPv4LiteralAndPort) {
    for (const char* addr : {"", "127.0.0.1", "127.0.0.1:", ":8080", "localhost:8080",
                             "127.0.0:8080", "127.0.0.1.1:8080", "256.0.0.1:8080", "127.0.0.01:8080",
                             "127..0.1:8080", "127.0.0.1:65536", "127.0.0.1:080", "127.0.0.1:http",
                             "127.0.0.1:-1", "127.0.0.1:+80", " 127.0.0.1:8080", "127.0.0.1:8080 ",
                             "[::1]:8080", "::1:8080", "127.0.0.1:99999999999"}) {
        EXPECT_FALSE(parseIPv4Endpoint(addr)) << addr;
    }
}

TEST(InitialRto, NoSynRetransmissionsFromBuild16299On) {
    EXPECT_EQ(initialRtoMaxSynRetransmissions(0), 1);
    EXPECT_EQ(initialRtoMaxSynRetransmissions(9600), 1);    // Windows 8.1
    EXPECT_EQ(initialRtoMaxSynRetransmissions(16298), 1);
    EXPECT_EQ(initialRtoMaxSynRetransmissions(16299), 0xFE);
    EXPECT_EQ(initialRtoMaxSynRetransmissions(22631), 0xFE);
}

TEST(WaitForPort, ListenerPresentIsFoundOnTheFirstAttempt) {
    Listener listener;
    auto start = Clock::now();
    EXPECT_TRUE(waitForPort(listener.addr(), 5s));
    // A failed first attempt would have cost at least one 500 ms pause.
    EXPECT_LT(secondsSince(start), 0.45);
}

TEST(WaitForPort, ProbedListenerSeesOneConnectionOpenedAndClosedWithoutData) {
    Listener listener;
    ASSERT_TRUE(waitForPort(listener.addr(), 5s));

    Socket connection = listener.acceptWithin(2000ms);
    ASSERT_NE(connection, noSocket);
    ASSERT_TRUE(readable(connection, 2000ms)) << "the probe did not close its connection";
    char buffer[16];
    EXPECT_EQ(recv(connection, buffer, sizeof buffer, 0), 0) << "expected end of file, no data";
    closeSocket(connection);

    EXPECT_EQ(listener.acceptWithin(300ms), noSocket) << "a second connection was made";
}

TEST(WaitForPort, ZeroOrNegativeTimeoutMakesNoAttempt) {
    Listener listener;
    for (auto timeout : {0ns, -1ns, std::chrono::nanoseconds(-5s)}) {
        auto start = Clock::now();
        // The listener would accept an attempt at once, so false shows that none was made.
        EXPECT_FALSE(waitForPort(listener.addr(), timeout)) << timeout.count();
        EXPECT_LT(secondsSince(start), 0.2) << timeout.count();
    }
    EXPECT_EQ(listener.acceptWithin(300ms), noSocket);
}

TEST(WaitForPort, NoListenerGivesFalseAfterTheDeadline) {
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    const auto timeout = 1200ms;
    auto start = Clock::now();
    EXPECT_FALSE(waitForPort(addr, timeout));
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 1.2);
    // At most one more attempt and one pause after the deadline, with room for a slow machine.
    EXPECT_LE(elapsed, 1.2 + 1.0 + 1.0);
}

TEST(WaitForPort, UnreadableAddressCountsAsFailedAttempts) {
    auto start = Clock::now();
    EXPECT_FALSE(waitForPort("localhost:8080", 700ms));
    EXPECT_GE(secondsSince(start), 0.7);
}

TEST(WaitForPort, ListenerStartedDuringAPauseIsFoundByTheNextAttempt) {
    const uint16_t port = freePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto start = Clock::now();
    auto probe = std::async(std::launch::async, [&] { return waitForPort(addr, 10s); });

    // Refused attempts come every 500 ms from the start; 700 ms falls into a pause.
    std::this_thread::sleep_until(start + 700ms);
    Listener listener(port);
    auto listening = Clock::now();
    ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(probe.get());
    double afterListening = std::chrono::duration<double>(Clock::now() - listening).count();
    // The next attempt starts at most one pause later.
    EXPECT_LE(afterListening, 0.5 + 0.4);
}

// Sets the pause work for one test and takes it away again.
class PauseWorkForTest {
public:
    explicit PauseWorkForTest(PauseWork work) { setPauseWork(std::move(work)); }
    ~PauseWorkForTest() { setPauseWork(nullptr); }
};

TEST(WaitForPort, PauseWorkRunsInEveryPauseWhichStillLastsItsTime) {
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    std::vector<Clock::time_point> calls;
    std::vector<Clock::time_point> pauseEnds;
    {
        PauseWorkForTest work([&](Clock::time_point pauseEnd) {
            calls.push_back(Clock::now());
            pauseEnds.push_back(pauseEnd);
        });
        EXPECT_FALSE(waitForPort(addr, 1200ms));
    }
    ASSERT_GE(calls.size(), 2u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_GT(pauseEnds[i], calls[i]) << i;
        EXPECT_LE(pauseEnds[i], calls[i] + pauseAfterFailedAttempt) << i;
        // Work that returns early does not shorten the pause: the next attempt waits for its end.
        if (i + 1 < calls.size()) {
            EXPECT_GE(calls[i + 1], pauseEnds[i]) << i;
        }
    }

    // Taken away again, the pauses only sleep.
    const size_t callsBefore = calls.size();
    EXPECT_FALSE(waitForPort(addr, 600ms));
    EXPECT_EQ(calls.size(), callsBefore);
}

TEST(WaitForPort, PauseWorkBeyondItsPauseIsFollowedByTheNextAttemptAtOnce) {
    const uint16_t port = freePort();
    std::unique_ptr<Listener> listener;
    Clock::time_point workEnded;
    PauseWorkForTest work([&](Clock::time_point) {
        if (listener) return;
        listener = std::make_unique<Listener>(port);  // the server answers during the work
        std::this_thread::sleep_for(pauseAfterFailedAttempt + 400ms);
        workEnded = Clock::now();
    });
    EXPECT_TRUE(waitForPort("127.0.0.1:" + std::to_string(port), 10s));
    const double afterWork = std::chrono::duration<double>(Clock::now() - workEnded).count();
    // The pause was over when the work returned: no further pause before the attempt.
    EXPECT_LT(afterWork, 0.3);
}

// A listener that completes no more handshakes: its backlog of one is filled with connections
// that are never accepted, after which the system drops new connection requests unanswered.
class SilentListener {
public:
    SilentListener() : listener_(0, 0) {
        for (int i = 0; i < 3; ++i) {
            Socket filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            setNonBlocking(filler);
            sockaddr_in address = loopback(listener_.port());
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(filler);
        }
        std::this_thread::sleep_for(200ms);  // let the handshakes that can complete do so
    }
    ~SilentListener() {
        for (Socket filler : fillers_) closeSocket(filler);
    }
    std::string addr() const { return listener_.addr(); }

    // Whether a connection request to it really goes unanswered here: one non-blocking connect
    // that has neither succeeded nor failed after `wait`.
    bool dropsConnectionRequests(std::chrono::milliseconds wait) const {
        Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        setNonBlocking(s);
        sockaddr_in address = loopback(portOf());
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{};
        limit.tv_usec = static_cast<long>(wait.count() * 1000);
        bool unanswered = select(static_cast<int>(s) + 1, nullptr, &writable, &failed, &limit) == 0;
        closeSocket(s);
        return unanswered;
    }

private:
    uint16_t portOf() const { return listener_.port(); }
    Listener listener_;
    std::vector<Socket> fillers_;
};

TEST(WaitForPort, DestinationThatNeverAnswersIsCutOffAfter500ms) {
    SilentListener silent;
    if (!silent.dropsConnectionRequests(700ms)) {
        GTEST_SKIP() << "this system answers connection requests to a listener with a full "
                        "backlog, so no silent destination can be made on loopback";
    }

    // One attempt on its own: it must end at its limit, not when the system gives up.
    auto start = Clock::now();
    EXPECT_FALSE(connectOnce(silent.addr()));
    double attempt = secondsSince(start);
    EXPECT_GE(attempt, 0.45);
    EXPECT_LE(attempt, 0.9);

    // A wait: each attempt is cut at 500 ms and followed by a 500 ms pause, about one a second,
    // so a 1.5 s wait makes two attempts and ends at about 2 s.
    start = Clock::now();
    EXPECT_FALSE(waitForPort(silent.addr(), 1500ms));
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 1.9);
    EXPECT_LE(elapsed, 1.5 + 1.0 + 1.0);
}

}  // namespace
}  // namespace pelluvia

/*
 * Checks the text a launcher shows once the server runs, and the choice of the network address in
 * it. chooseLanIP is tested on made-up address lists, bannerText on complete texts for a given
 * address and wording, and printBanner on the bytes it writes. The tests that ask the real machine
 * accept what any computer may have and check only the form of the answer. One test changes this
 * process's environment and puts it back at the end.
 */
#include "launcher/banner.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/environment.h"
#include "launcher/service_manager.h"

namespace pelluvia {
namespace {

// `unicast` is false for the anycast cases.
InterfaceAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool unicast = true) {
    return {unicast, {a, b, c, d}};
}

// An IPv6 address from its leading bytes; the rest are zero.
InterfaceAddress v6(std::vector<uint8_t> bytes, bool unicast = true) {
    // Fills up to the 16 bytes of an IPv6 address, so a case needs to give only the bytes that
    // matter.
    bytes.resize(16, 0);
    return {unicast, bytes};
}

// An IPv4 address in its IPv6 form: ten zero bytes, two of 0xFF, then the four IPv4 bytes.
InterfaceAddress mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}};
}

const InterfaceAddress ipv6Loopback = {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const InterfaceAddress linkLocal6 = v6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34});
const InterfaceAddress global6 = v6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});

// `addresses` without a value stands for a listing that failed, which differs from a list that was
// read and is empty; both must give an empty address.
struct ChoiceCase {
    const char* name;
    std::optional<std::vector<InterfaceAddress>> addresses;
    std::string expected;
};

TEST(ChooseLanIP, FollowsTheListOrderAndSkipsWhatOthersCannotUse) {
    const std::vector<ChoiceCase> cases = {
        {"only loopback", std::vector{v4(127, 0, 0, 1), ipv6Loopback}, ""},
        {"all of 127/8 is loopback", std::vector{v4(127, 1, 2, 3), v4(127, 255, 255, 254)}, ""},
        {"only IPv6", std::vector{ipv6Loopback, linkLocal6, global6}, ""},
        {"first adapter carries 10.0.0.5",
         std::vector{v4(127, 0, 0, 1), v4(10, 0, 0, 5), v4(192, 168, 1, 20)}, "10.0.0.5"},
        {"link-local first wins", std::vector{v4(169, 254, 12, 34), v4(192, 168, 1, 20)},
         "169.254.12.34"},
        {"IPv6 before IPv4 on one adapter", std::vector{linkLocal6, global6, v4(192, 168, 1, 20)},
         "192.168.1.20"},
        {"mapped IPv4 taken as IPv4", std::vector{linkLocal6, mapped(192, 168, 7, 9), v4(10, 0, 0, 1)},
         "192.168.7.9"},
        {"mapped loopback skipped", std::vector{mapped(127, 0, 0, 1), v4(172, 16, 0, 3)}, "172.16.0.3"},
        {"anycast skipped", std::vector{v4(10, 9, 8, 7, false), v4(10, 1, 1, 1)}, "10.1.1.1"},
        {"only anycast", std::vector{v4(10, 9, 8, 7, false)}, ""},
        // Only the twelve-byte prefix ::ffff: makes an IPv6 address a mapped IPv4 one.
        {"IPv4-compatible IPv6 is not mapped", std::vector{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 9})},
         ""},
        {"public address", std::vector{v4(203, 0, 113, 200)}, "203.0.113.200"},
        {"empty list", std::vector<InterfaceAddress>{}, ""},
        {"failed listing", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseLanIP(c.addresses), c.expected) << c.name;
    }
}

// Blank lines are kept, and a final line feed adds no further line: "\na\n\n" gives "", "a" and
// "". The line counts below rest on this.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const std::string rule =
    "==================================================================\n";

// The first flag adds the sentence about the automatic start; the second puts the service's
// wording in place of the advice to keep the window open.
const BannerWording windowsWording{"Windows network settings", true, false};

TEST(BannerText, WithAnAddress) {
    // The text starts and ends with a blank line around the two rules. The three escaped bytes are
    // a long dash in UTF-8.
    const std::string expected =
        "\n" + rule +
        " Pelluvia Server is running.\n"
        "\n"
        " On THIS computer, open:                     http://localhost:8080\n"
        " From OTHER computers on this network, open:  http://192.168.1.20:8080\n"
        "\n"
        " Keep this window open, or the separate Pelluvia window, open \xE2\x80\x94\n"
        " closing either one stops the server for everyone. It also starts\n"
        " automatically the next time this computer starts up.\n" +
        rule + "\n";
    EXPECT_EQ(bannerText("192.168.1.20", windowsWording), expected);
}

TEST(BannerText, WithoutAnAddress) {
    // Two lines about the missing address take the place of the single line with the network URL,
    // so this banner is one line longer.
    const std::string expected =
        "\n" + rule +
        " Pelluvia Server is running.\n"
        "\n"
        " On THIS computer, open:                     http://localhost:8080\n"
        " (Could not detect this computer's network address \xE2\x80\x94 check\n"
        "  Windows network settings for it if other computers need to connect.)\n"
        "\n"
        " Keep this window open, or the separate Pelluvia window, open \xE2\x80\x94\n"
        " closing either one stops the server for everyone. It also starts\n"
        " automatically the next time this computer starts up.\n" +
        rule + "\n";
    EXPECT_EQ(bannerText("", windowsWording), expected);
}

// Linux: the network settings without naming Windows; a launcher that the service manager runs
// has no window to keep open, starts with the computer and is stopped through its service.
TEST(BannerText, LinuxWording) {
    // A launcher started by hand gets neither flag, one under the service manager gets both, and
    // each is tried with and without an address.
    struct Case {
        bool underServiceManager;
        std::string lanIP;
        std::vector<std::string> middle;  // the lines between the local URL's line and the rule
    };
    const std::string keep = " Keep this window open, or the separate Pelluvia window, open \xE2\x80\x94";
    const std::vector<std::string> noAddress = {
        " (Could not detect this computer's network address \xE2\x80\x94 check",
        "  the network settings for it if other computers need to connect.)"};
    const std::vector<std::string> service = {
        " It runs as the service pelluvia-server and starts automatically",
        " with this computer; \"sudo systemctl stop pelluvia-server\" stops", " it for everyone."};
    const std::vector<std::string> stopsOnly = {" closing either one stops the server for everyone."};
    // Puts groups of lines together into one list, so a case can be built from the parts it shares
    // with others.
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const std::vector<std::string> withAddress = {" From OTHER computers on this network, open:  http://10.0.0.5:8080"};
    const Case cases[] = {
        {false, "", join({noAddress, {"", keep}, stopsOnly})},
        {false, "10.0.0.5", join({withAddress, {"", keep}, stopsOnly})},
        {true, "", join({noAddress, {""}, service})},
        {true, "10.0.0.5", join({withAddress, {""}, service})},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> lines =
            linesOf(bannerText(c.lanIP, BannerWording{"the network settings", c.underServiceManager,
                                                      c.underServiceManager}));
        // Seven lines surround the middle: a blank, the rule, the title, a blank and the local URL
        // before it, the rule and a blank after it. The count is asserted first because the
        // iterators below step over 5 lines at the start and 2 at the end.
        ASSERT_EQ(lines.size(), 7 + c.middle.size()) << c.underServiceManager << " " << c.lanIP;
        EXPECT_EQ(lines[4], " On THIS computer, open:                     http://localhost:8080");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end() - 2), c.middle)
            << c.underServiceManager << " " << c.lanIP;
        EXPECT_EQ(lines[lines.size() - 2], std::string(66, '='));
    }
}

// Contains the line break of the service's wording. The Windows banner breaks the line before
// "automatically", so this text would not be found there.
const std::string autoStart = "starts automatically\n with this computer";

#ifdef _WIN32
// Without a wording argument, bannerText uses the one of the platform it runs on.
TEST(BannerText, WindowsWordingIsNative) {
    EXPECT_EQ(bannerText(""), bannerText("", windowsWording));
    EXPECT_FALSE(runsUnderServiceManager());
}
#else
TEST(BannerText, AutomaticStartOnlyUnderTheServiceManager) {
    // Only SYSTEMD_EXEC_PID naming the launcher's own process counts: a launcher started from a
    // shell inside some unit inherits it with the shell's id, and INVOCATION_ID with it.
    const std::optional<std::string> savedExecPid = getEnvironmentVariable("SYSTEMD_EXEC_PID");
    // Both variables are saved because the loop overwrites them, and the tests that run later in
    // this process should see the values they had before.
    const std::optional<std::string> savedInvocation = getEnvironmentVariable("INVOCATION_ID");
    const std::string own = std::to_string(getpid());
    struct Case {
        std::optional<std::string> execPid;
        bool underServiceManager;
    };
    // The value must be exactly the decimal process id. For process 4242, neither "4242 " nor
    // "04242" counts, and the parent's id stands for a variable inherited from another process.
    for (const Case& c : {Case{std::nullopt, false}, Case{"", false}, Case{std::to_string(getppid()), false},
                          Case{own + " ", false}, Case{"0" + own, false}, Case{own, true}}) {
        if (c.execPid) setenv("SYSTEMD_EXEC_PID", c.execPid->c_str(), 1);
        else unsetenv("SYSTEMD_EXEC_PID");
        // Set in every round, so the rounds that expect false also show that this variable alone
        // is not enough.
        setenv("INVOCATION_ID", "5f2a6c0e9d8b4b1e", 1);
        EXPECT_EQ(runsUnderServiceManager(), c.underServiceManager) << c.execPid.value_or("(unset)");
        // The wording must follow the environment at each call; a value remembered from an earlier
        // round would fail here.
        const std::string text = bannerText("");
        EXPECT_EQ(text.find(autoStart) != std::string::npos, c.underServiceManager) << text;
        EXPECT_NE(text.find("  the network settings for it"), std::string::npos) << text;
        EXPECT_EQ(text.find("Windows"), std::string::npos) << text;
    }
    // The loop uses only EXPECT checks, which do not leave the test, so this is reached after a
    // failed check too. A variable that was not set before is removed, not set to an empty text.
    if (savedExecPid) setenv("SYSTEMD_EXEC_PID", savedExecPid->c_str(), 1);
    else unsetenv("SYSTEMD_EXEC_PID");
    if (savedInvocation) setenv("INVOCATION_ID", savedInvocation->c_str(), 1);
    else unsetenv("INVOCATION_ID");
}
#endif

TEST(BannerText, RuleIs66EqualsSignsAndUrlsStartInColumns46And47) {
    auto lines = linesOf(bannerText("10.0.0.5", windowsWording));
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[1], std::string(66, '='));
    EXPECT_EQ(lines[10], std::string(66, '='));
    // Columns count from 1; find gives the 0-based offset.
    EXPECT_EQ(lines[4].find("http://localhost:8080") + 1, 46u);
    EXPECT_EQ(lines[5].find("http://10.0.0.5:8080") + 1, 47u);
    // No carriage return may be in the text itself, with the platform's own wording too.
    EXPECT_EQ(bannerText("10.0.0.5").find('\r'), std::string::npos);

    // One line more than with an address, as the notice takes two lines.
    EXPECT_EQ(linesOf(bannerText("", windowsWording)).size(), 13u);
}

TEST(PrintBanner, WritesTheBannerBytesUnchangedToStandardOutput) {
    // Standard output is redirected here, so no console conversion and no CRLF may show up.
    testing::internal::CaptureStdout();
    // Two banners in a row must come out as the two texts joined, with nothing added between them.
    printBanner("10.0.0.5");
    printBanner("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), bannerText("10.0.0.5") + bannerText(""));
}

TEST(LocalLanIP, IsEmptyOrADottedQuadOfThisMachine) {
    const std::string ip = localLanIP();
    // An empty answer passes, since the machine may have no network address to offer.
    if (!ip.empty()) {
        // One number from 0 to 255 without leading zeros: "255" and "0" match, "256" and "01" do
        // not.
        const std::string p = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";
        EXPECT_TRUE(std::regex_match(ip, std::regex(p + "\\." + p + "\\." + p + "\\." + p))) << ip;
        EXPECT_FALSE(ip.starts_with("127.")) << ip;
    }
}

TEST(ListInterfaceAddresses, ListsTheLoopbackAddress) {
    auto addresses = listInterfaceAddresses();
    // Ends the test when the list could not be read, as the loop needs its value.
    ASSERT_TRUE(addresses) << "the address list could not be read";
    bool loopbackListed = false;
    for (const auto& entry : *addresses) {
        // Four bytes are an IPv4 address, sixteen an IPv6 one.
        EXPECT_TRUE(entry.bytes.size() == 4 || entry.bytes.size() == 16);
        if (entry.unicast && entry.bytes == std::vector<uint8_t>{127, 0, 0, 1}) loopbackListed = true;
    }
    EXPECT_TRUE(loopbackListed);
}

}  // namespace
}  // namespace pelluvia

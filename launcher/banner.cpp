/*
 * Finds the address to show to other computers and builds the banner around it. localLanIP passes
 * the system's interface list through chooseLanIP, and its result, which may be empty, is what
 * bannerText expects as lanIP. Choosing and wording depend only on their arguments; the system is
 * asked through listInterfaceAddresses and nativeBannerWording, and printBanner alone writes.
 */
#include "launcher/banner.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "server/console.h"

namespace pelluvia {

namespace {

// The IPv4 form of an address: an IPv4 address itself, or the last four bytes of an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d). Other IPv6 addresses have none.
std::optional<std::array<uint8_t, 4>> ipv4Form(const std::vector<uint8_t>& bytes) {
    static constexpr std::array<uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    size_t start = 0;
    if (bytes.size() == 16 && std::equal(mappedPrefix.begin(), mappedPrefix.end(), bytes.begin())) {
        start = 12;
    } else if (bytes.size() != 4) {
        // An IPv6 address without the prefix ends here too, as does any odd length, so the four
        // reads below stay in range.
        return std::nullopt;
    }
    return std::array<uint8_t, 4>{bytes[start], bytes[start + 1], bytes[start + 2], bytes[start + 3]};
}

std::string dottedDecimal(const std::array<uint8_t, 4>& address) {
    std::string text;
    for (uint8_t part : address) {
        if (!text.empty()) text += '.';
        text += std::to_string(part);
    }
    return text;
}

const std::string rule(66, '=');

}  // namespace

std::string chooseLanIP(const std::optional<std::vector<InterfaceAddress>>& addresses) {
    // A failed listing and a list without a usable entry look the same to the caller: "".
    if (!addresses) return "";
    for (const InterfaceAddress& entry : *addresses) {
        if (!entry.unicast) continue;
        // ::1 and every other IPv6 address without an IPv4 form drop out here.
        auto address = ipv4Form(entry.bytes);
        if (!address) continue;
        if ((*address)[0] == 127) continue;  // loopback, mapped or not
        return dottedDecimal(*address);
    }
    return "";
}

std::string localLanIP() {
    return chooseLanIP(listInterfaceAddresses());
}

std::string bannerText(const std::string& lanIP, const BannerWording& wording) {
    std::string text;
    auto line = [&text](std::string_view content) {
        text += content;
        text += '\n';
    };
    line("");
    line(rule);
    line(" Pelluvia Server is running.");
    line("");
    // The two URLs start one column apart: 46 and 47.
    line(" On THIS computer, open:                     http://localhost:8080");
    if (!lanIP.empty()) {
        // Bypasses the line helper, so the format carries its own line feed.
        text += format(" From OTHER computers on this network, open:  http://%s:8080\n", lanIP);
    } else {
        line(" (Could not detect this computer's network address \u2014 check");
        text += format("  %s for it if other computers need to connect.)\n", wording.networkSettings);
    }
    line("");
    // The order matters: a service may also have startsAutomatically set, and the Windows service
    // sets runsAsService as well, so the most specific case is tested first. Otherwise a service
    // would be told to keep a window open.
    if (wording.windowsService) {
        line(" It runs as the Windows service PelluviaServer and starts");
        line(" automatically with this computer; \"sc stop PelluviaServer\" (as");
        line(" an administrator) or Services stops it for everyone.");
    } else if (wording.runsAsService) {
        line(" It runs as the service pelluvia-server and starts automatically");
        line(" with this computer; \"sudo systemctl stop pelluvia-server\" stops");
        line(" it for everyone.");
    } else if (wording.startsAutomatically) {
        line(" Keep this window open, or the separate Pelluvia window, open \u2014");
        line(" closing either one stops the server for everyone. It also starts");
        line(" automatically the next time this computer starts up.");
    } else {
        line(" Keep this window open, or the separate Pelluvia window, open \u2014");
        line(" closing either one stops the server for everyone.");
    }
    line(rule);
    line("");
    return text;
}

std::string bannerText(const std::string& lanIP) {
    return bannerText(lanIP, nativeBannerWording());
}

void printBanner(const std::string& lanIP) {
    consoleWrite(bannerText(lanIP));
}

}  // namespace pelluvia

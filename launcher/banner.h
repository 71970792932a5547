// The banner that tells where the application can be reached, and the LAN address it shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelluvia {

// One entry of the computer's interface address list.
struct InterfaceAddress {
    bool unicast = true;               // false for anycast entries
    std::vector<uint8_t> bytes;        // 4 bytes (IPv4) or 16 (IPv6), in network order
};

// The first entry in list order that is unicast, not loopback (127.0.0.0/8, ::1, or an
// IPv4-mapped 127.x address) and IPv4 or IPv4-mapped IPv6, in dotted decimal; "" when none is,
// or when the listing failed (nothing).
std::string chooseLanIP(const std::optional<std::vector<InterfaceAddress>>& addresses);

// The computer's interface addresses in the system's order; nothing when listing failed.
// Windows: every adapter GetAdaptersAddresses returns, its unicast entries then its anycast ones.
// POSIX: every IPv4 and IPv6 address getifaddrs returns, all as unicast entries.
std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses();

// chooseLanIP over the system's list: the address other computers of the network are told to
// use, or "" when there is none. Never fails.
std::string localLanIP();

// How the banner speaks of the system it runs on.
struct BannerWording {
    std::string_view networkSettings;  // where the user finds the computer's network address
    bool startsAutomatically = false;  // something starts the server again when the computer starts
    bool runsAsService = false;        // the service manager runs it: there is no window to keep open
    bool windowsService = false;       // that service is the Windows service PelluviaServer
};

// Windows: "Windows network settings", and the server starts with the computer (the installation
// arranges it); in the Windows service, it is stopped through the service. Elsewhere: "the
// network settings"; a launcher that the service manager runs starts with the computer, and is
// stopped through the service, not by closing a window.
BannerWording nativeBannerWording();

// The banner's lines, each ending in a line feed: the URL on this computer, and the one for
// other computers when `lanIP` is not empty (a note that it could not be found otherwise); the
// sentence about the automatic start only when `wording` says so.
std::string bannerText(const std::string& lanIP, const BannerWording& wording);
// bannerText with this system's wording.
std::string bannerText(const std::string& lanIP);
// Writes bannerText to standard output; write failures are ignored.
void printBanner(const std::string& lanIP);

}  // namespace pelluvia

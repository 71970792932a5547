/*
 * Supplies the two system-dependent parts of the banner on POSIX: the wording, which follows from
 * whether a service manager runs the launcher, and the interface addresses, copied out of the
 * getifaddrs list.
 */
#include "launcher/banner.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "launcher/service_manager.h"

namespace pelluvia {

BannerWording nativeBannerWording() {
    // One answer sets both startsAutomatically and runsAsService; windowsService keeps its
    // default, false.
    const bool service = runsUnderServiceManager();
    return {"the network settings", service, service};
}

std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
    ifaddrs* first = nullptr;
    if (getifaddrs(&first) != 0) return std::nullopt;

    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        // getifaddrs may list an interface without an address.
        if (address == nullptr) continue;
        if (address->sa_family == AF_INET) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
            // sin_addr is already in network order, so the first byte copied is the 127 that
            // chooseLanIP looks for.
            addresses.push_back({true, std::vector<uint8_t>(bytes, bytes + 4)});
        } else if (address->sa_family == AF_INET6) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
            addresses.push_back({true, std::vector<uint8_t>(bytes, bytes + 16)});
        }
        // Link-layer (AF_PACKET) entries carry no IP address.
    }
    freeifaddrs(first);
    return addresses;
}

}  // namespace pelluvia

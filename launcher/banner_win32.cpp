#include "launcher/banner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include "launcher/windows_service.h"

namespace pelluvia {

BannerWording nativeBannerWording() {
    const bool service = runsAsWindowsService();
    return {"Windows network settings", true, service, service};
}

namespace {

// The bytes of one listed socket address; nothing when it cannot be read.
std::optional<std::vector<uint8_t>> addressBytes(const SOCKET_ADDRESS& socketAddress) {
    const sockaddr* address = socketAddress.lpSockaddr;
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET && socketAddress.iSockaddrLength >= int(sizeof(sockaddr_in))) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        return std::vector<uint8_t>(bytes, bytes + 4);
    }
    if (address->sa_family == AF_INET6 && socketAddress.iSockaddrLength >= int(sizeof(sockaddr_in6))) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        return std::vector<uint8_t>(bytes, bytes + 16);
    }
    return std::nullopt;
}

// Appends every address of one chain (unicast or anycast: both start with Next and Address);
// false when one of them cannot be read.
template <class Entry>
bool appendChain(const Entry* entry, bool unicast, std::vector<InterfaceAddress>& addresses) {
    for (; entry != nullptr; entry = entry->Next) {
        auto bytes = addressBytes(entry->Address);
        if (!bytes) return false;
        addresses.push_back({unicast, std::move(*bytes)});
    }
    return true;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
    constexpr ULONG flags = GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS;  // 0x90
    // uint64_t keeps the records' alignment; the size is counted in bytes.
    ULONG size = 16 * 1024;
    std::vector<uint64_t> buffer;
    for (;;) {
        buffer.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
        ULONG needed = size;
        ULONG result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                            reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                            &needed);
        if (result == ERROR_SUCCESS) break;
        // Grow and ask again only while the system names a larger size: no endless loop.
        if (result != ERROR_BUFFER_OVERFLOW || needed <= size) return std::nullopt;
        size = needed;
    }

    std::vector<InterfaceAddress> addresses;
    for (const auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
         adapter != nullptr; adapter = adapter->Next) {
        if (!appendChain(adapter->FirstUnicastAddress, true, addresses)) return std::nullopt;
        if (!appendChain(adapter->FirstAnycastAddress, false, addresses)) return std::nullopt;
    }
    return addresses;
}

}  // namespace pelluvia

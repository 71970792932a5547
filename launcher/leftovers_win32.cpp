#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <set>

#include "common/text.h"
#include "launcher/leftovers.h"

namespace pelluvia {

namespace {

// The owner's process id of every listening socket on `port` in one table of
// GetExtendedTcpTable (IPv4 or IPv6).
template <class Table>
void addOwners(ULONG family, uint16_t port, std::set<uint32_t>& owners) {
    std::vector<char> buffer;
    DWORD size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the two calls; ask again until it fits.
    for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                     TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (result != NO_ERROR) return;
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) owners.insert(table->table[i].dwOwningPid);
    }
}

std::string programOf(HANDLE process) {
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return "";
    path.resize(size);
    return narrow(path);
}

}  // namespace

std::vector<PortHolder> portHolders(uint16_t port) {
    std::set<uint32_t> owners;
    addOwners<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, owners);
    addOwners<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, owners);
    owners.erase(GetCurrentProcessId());
    owners.erase(0);  // the system's idle process stands for sockets without an owner
    std::vector<PortHolder> holders;
    for (uint32_t pid : owners) {
        PortHolder holder;
        holder.pid = pid;
        // Opened first, so that the program read belongs to the very process the handle names.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (process != nullptr) {
            holder.program = programOf(process);
            holder.process.emplace(pid, process);
        } else if (HANDLE query = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
            holder.program = programOf(query);
            CloseHandle(query);
        }
        holders.push_back(std::move(holder));
    }
    return holders;
}

bool processEnded(const ChildProcess& process, uint32_t timeoutMs) {
    return WaitForSingleObject(process.handle(), timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace pelluvia

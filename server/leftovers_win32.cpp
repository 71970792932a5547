#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winternl.h>
#include <tlhelp32.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <set>

#include "common/paths.h"
#include "common/text.h"
#include "server/command_line.h"
#include "server/leftovers.h"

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

// The owners of every socket listening on `port`, IPv4 and IPv6.
std::set<uint32_t> listenerOwners(uint16_t port) {
    std::set<uint32_t> owners;
    addOwners<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, owners);
    addOwners<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, owners);
    return owners;
}

std::string programOf(HANDLE process) {
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return "";
    path.resize(size);
    return narrow(path);
}

using NtQueryInformationProcessFunction = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

NtQueryInformationProcessFunction procNtQueryInformationProcess() {
    static const auto entry = reinterpret_cast<NtQueryInformationProcessFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    return entry;
}

// Windows 8.1 and later keep the command line for ProcessCommandLineInformation, which needs no
// more than PROCESS_QUERY_LIMITED_INFORMATION. Nothing where the class is unknown (Wine).
std::optional<std::wstring> commandLineFromSystem(HANDLE process) {
    constexpr ULONG processCommandLineInformation = 60;
    ULONG size = 0;
    (void)procNtQueryInformationProcess()(process, processCommandLineInformation, nullptr, 0, &size);
    if (size < sizeof(UNICODE_STRING)) return std::nullopt;
    // The answer is a UNICODE_STRING followed by the text it points to; kept aligned for it.
    std::vector<UNICODE_STRING> buffer(size / sizeof(UNICODE_STRING) + 1);
    const auto capacity = static_cast<ULONG>(buffer.size() * sizeof(UNICODE_STRING));
    if (procNtQueryInformationProcess()(process, processCommandLineInformation, buffer.data(), capacity, &size) < 0) {
        return std::nullopt;
    }
    const UNICODE_STRING& text = buffer.front();
    if (text.Buffer == nullptr) return std::nullopt;
    return std::wstring(text.Buffer, text.Length / sizeof(wchar_t));
}

// Read from the process's own memory: its process environment block names its parameters, which
// hold the command line. Needs PROCESS_QUERY_INFORMATION and PROCESS_VM_READ.
std::optional<std::wstring> commandLineFromMemory(HANDLE process) {
    PROCESS_BASIC_INFORMATION basic{};
    if (procNtQueryInformationProcess()(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr) < 0) {
        return std::nullopt;
    }
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof(peb), nullptr) ||
        !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof(parameters), nullptr)) {
        return std::nullopt;
    }
    std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!line.empty() && !ReadProcessMemory(process, parameters.CommandLine.Buffer, line.data(),
                                            parameters.CommandLine.Length, nullptr)) {
        return std::nullopt;
    }
    return line;
}

}  // namespace

std::vector<std::string> processArguments(const ChildProcess& process) {
    if (procNtQueryInformationProcess() == nullptr) return {};
    std::optional<std::wstring> line = commandLineFromSystem(process.handle());
    if (!line) line = commandLineFromMemory(process.handle());
    if (!line || line->empty()) return {};
    return splitCommandLine(narrow(*line));
}

bool unseenListenersAreOurs(uint16_t port) {
    const std::set<uint32_t> owners = listenerOwners(port);
    return owners.size() == 1 && owners.contains(0);
}

bool serverListensOn(const ChildProcess& server, uint16_t port) {
    std::set<uint32_t> owners = listenerOwners(port);
    if (owners.contains(server.pid())) return true;
    // Apache's parent hands its listening socket to its child process, which then owns it.
    for (uint32_t pid : descendantProcessIds(server)) {
        if (owners.contains(pid)) return true;
    }
    // Owner 0 is no process: Windows gives it to no listening socket, but Wine gives it to every
    // one, and a table that cannot be read names none. Without an owner to compare, the answer
    // counts as our server's while our server still runs: the check the start made before owners
    // were read.
    owners.erase(0);
    return owners.empty() && !hasEnded(server);
}

namespace {

// The user of a process's token, as a SID string; "" when the token cannot be read.
std::string accountOf(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return "";
    std::string account;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    LPWSTR sid = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        account = narrow(sid);
        LocalFree(sid);
    }
    CloseHandle(token);
    return account;
}

PortHolder openProcess(uint32_t pid) {
    PortHolder holder;
    holder.pid = pid;
    // Opened first, so that what is read belongs to the very process the handle names. The
    // rights to read its memory serve systems that cannot give its command line otherwise.
    constexpr DWORD stopRights = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE;
    HANDLE process = OpenProcess(stopRights | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr) process = OpenProcess(stopRights, FALSE, pid);
    if (process != nullptr) {
        holder.program = programOf(process);
        const std::string account = accountOf(process);
        holder.sameAccount = !account.empty() && account == accountOf(GetCurrentProcess());
        holder.process.emplace(pid, process);
        holder.commandLine = processArguments(*holder.process);
    } else if (HANDLE query = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
        holder.program = programOf(query);
        CloseHandle(query);
    }
    return holder;
}

}  // namespace

std::vector<PortHolder> portHolders(uint16_t port) {
    std::set<uint32_t> owners = listenerOwners(port);
    owners.erase(GetCurrentProcessId());
    owners.erase(0);  // the system's idle process stands for sockets without an owner
    std::vector<PortHolder> holders;
    for (uint32_t pid : owners) holders.push_back(openProcess(pid));
    return holders;
}

std::vector<PortHolder> processesThatMayRun(const std::string& programPath, std::string_view) {
    std::vector<PortHolder> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    const std::string folder = parentPath(programPath, PathStyle::windows);
    const std::wstring fileName = wide(std::string_view(programPath).substr(folder.size() + (folder.empty() ? 0 : 1)));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId() || lstrcmpiW(entry.szExeFile, fileName.c_str()) != 0) {
            continue;
        }
        found.push_back(openProcess(entry.th32ProcessID));
    }
    CloseHandle(snapshot);
    return found;
}

bool processEnded(const ChildProcess& process, uint32_t timeoutMs) {
    return WaitForSingleObject(process.handle(), timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace pelluvia

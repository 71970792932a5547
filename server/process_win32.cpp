#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <thread>

#include "common/environment.h"
#include "common/text.h"
#include "server/command_line.h"
#include "server/process.h"

namespace pelluvia {

namespace {

// A handle this file opened for one start; closed when it goes out of scope.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// The null device, not inheritable: only the duplicates made for the child are.
HANDLE openNullDevice(DWORD access) {
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE duplicateInheritable(HANDLE handle) {
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &duplicate, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return duplicate;
}

// Every child starts hidden: no console window, and a window of its own is asked to stay hidden.
void hideWindow(STARTUPINFOW& startup, DWORD& creationFlags) {
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    creationFlags |= CREATE_NO_WINDOW;
}

// Starts the child with its standard output and standard error on `output` (a pipe's write end),
// or else on the caller's output file, or else on the null device. Every handle opened or
// duplicated here is closed before this returns, whether the start succeeded or not.
Result<ChildProcess> startChild(const ProcessSpec& spec, HANDLE output) {
    Result<std::string> program = programToStart(spec.program);
    if (!program) return std::unexpected(program.error());
    const std::string& path = *program;
    auto refused = [&path](DWORD code) { return std::unexpected(startFailure(path, code)); };

    const OwnedHandle nullInput(openNullDevice(GENERIC_READ));
    if (!nullInput) return refused(GetLastError());
    OwnedHandle nullOutput;
    if (output == nullptr && spec.outputFile != nullptr && spec.outputFile->isOpen()) {
        output = spec.outputFile->handle();
    }
    if (output == nullptr) {
        nullOutput.reset(openNullDevice(GENERIC_WRITE));
        if (!nullOutput) return refused(GetLastError());
        output = nullOutput.get();
    }

    const bool ownInput = spec.inputFile != nullptr && spec.inputFile->isOpen();
    const OwnedHandle childInput(duplicateInheritable(ownInput ? spec.inputFile->handle() : nullInput.get()));
    if (!childInput) return refused(GetLastError());
    const OwnedHandle childOutput(duplicateInheritable(output));
    if (!childOutput) return refused(GetLastError());
    const OwnedHandle childError(duplicateInheritable(output));
    if (!childError) return refused(GetLastError());

    // The child inherits exactly these three handles, whatever else of ours is inheritable.
    HANDLE inherited[3] = {childInput.get(), childOutput.get(), childError.get()};
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listBuffer(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) return refused(GetLastError());
    struct ListCleanup {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListCleanup() { DeleteProcThreadAttributeList(list); }
    } listCleanup{list};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
        return refused(GetLastError());
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = childInput.get();
    startup.StartupInfo.hStdOutput = childOutput.get();
    startup.StartupInfo.hStdError = childError.get();
    startup.lpAttributeList = list;
    DWORD creationFlags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    hideWindow(startup.StartupInfo, creationFlags);

    std::wstring commandLine = wide(buildCommandLine(spec.program, spec.arguments));
    const std::u16string environment =
        environmentBlock(buildEnvironment(environmentEntries(), spec.environmentAdditions.value_or(std::vector<std::string>{}),
                                          getEnvironmentVariable("SYSTEMROOT").value_or(""), NameCase::insensitive));
    const std::optional<std::wstring> workingFolder =
        spec.workingFolder ? std::optional<std::wstring>(wide(*spec.workingFolder)) : std::nullopt;

    PROCESS_INFORMATION created{};
    if (!CreateProcessW(wide(path).c_str(), commandLine.data(), nullptr, nullptr, TRUE, creationFlags,
                        const_cast<char16_t*>(environment.data()), workingFolder ? workingFolder->c_str() : nullptr,
                        &startup.StartupInfo, &created)) {
        return refused(GetLastError());
    }
    CloseHandle(created.hThread);
    return ChildProcess(created.dwProcessId, created.hProcess);
}

// Reads the pipe until every writer has closed it. A failed read (ERROR_BROKEN_PIPE) is its end;
// a read of 0 bytes is only a writer's empty write.
std::string readUntilEnd(HANDLE pipe) {
    return collectOutput([pipe](char* buffer, size_t size) -> int64_t {
        const DWORD room = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(pipe, buffer, room, &got, nullptr)) return -1;
            if (got > 0) return got;
        }
    });
}

}  // namespace

ChildProcess::ChildProcess(uint32_t pid, NativeHandle process) : pid_(pid), process_(process) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), process_(other.process_) {
    other.pid_ = 0;
    other.process_ = nullptr;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (process_ != nullptr) CloseHandle(process_);
        pid_ = other.pid_;
        process_ = other.process_;
        other.pid_ = 0;
        other.process_ = nullptr;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (process_ != nullptr) CloseHandle(process_);
}

Result<ChildProcess> startProcess(const ProcessSpec& spec) {
    return startChild(spec, nullptr);
}

std::optional<uint32_t> waitForExit(const ChildProcess& child, std::optional<uint32_t> timeoutMs) {
    if (WaitForSingleObject(child.handle(), timeoutMs.value_or(INFINITE)) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(child.handle(), &code)) return std::nullopt;
    return code;
}

namespace {

// Waits without a time limit; the exit code as an error, or none for 0.
MaybeError waitForResult(const ChildProcess& child) {
    const std::optional<uint32_t> code = waitForExit(child);
    if (!code) return syscallError("WaitForSingleObject", systemError(GetLastError()));
    if (*code != 0) return exitStatusError(*code);
    return std::nullopt;
}

}  // namespace

std::string howItEnded(const ChildProcess& child) {
    const std::optional<uint32_t> code = waitForExit(child);
    return code ? "exit status " + std::to_string(*code) : "an end the system did not report";
}

MaybeError runProcess(const ProcessSpec& spec) {
    Result<ChildProcess> child = startChild(spec, nullptr);
    if (!child) return child.error();
    return waitForResult(*child);
}

namespace {

// captureProcess, with a time limit when one is given.
CapturedOutput capture(const ProcessSpec& spec, std::optional<uint32_t> limitMs) {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    // Neither end is inheritable; the child gets an inheritable duplicate of the write end only.
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        Result<std::string> program = programToStart(spec.program);
        return {"", program ? startFailure(*program, GetLastError()) : program.error()};
    }
    const OwnedHandle reading(readEnd);
    Result<ChildProcess> child = startChild(spec, writeEnd);
    // Closed at once: the pipe then ends when the child (and whatever inherited it) closes it.
    CloseHandle(writeEnd);
    if (!child) return {"", child.error()};

    std::string output;
    std::thread reader([&output, readEnd] { output = readUntilEnd(readEnd); });
    MaybeError error = limitMs ? waitWithin(*child, *limitMs) : waitForResult(*child);
    reader.join();
    return {std::move(output), std::move(error)};
}

}  // namespace

CapturedOutput captureProcess(const ProcessSpec& spec) {
    return capture(spec, std::nullopt);
}

CapturedOutput captureProcessWithin(const ProcessSpec& spec, uint32_t limitMs) {
    return capture(spec, limitMs);
}

MaybeError killProcess(const ChildProcess* child) {
    if (child == nullptr) return std::nullopt;
    // A duplicate of our own per call: the child's handle itself is never closed under another thread.
    HANDLE terminator = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), child->handle(), GetCurrentProcess(), &terminator, PROCESS_TERMINATE,
                         FALSE, 0)) {
        return syscallError("DuplicateHandle", systemError(GetLastError()));
    }
    MaybeError error;
    if (!TerminateProcess(terminator, 1)) error = syscallError("TerminateProcess", systemError(GetLastError()));
    CloseHandle(terminator);
    return error;
}

std::vector<uint32_t> descendantProcessIds(const ChildProcess& parent) {
    std::vector<std::pair<uint32_t, uint32_t>> processes;  // process id, parent's process id
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return {};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        processes.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    }
    CloseHandle(snapshot);
    std::vector<uint32_t> found{parent.pid()};
    for (size_t at = 0; at < found.size(); ++at) {
        for (const auto& [pid, parentPid] : processes) {
            if (parentPid == found[at] && pid != 0 && std::ranges::find(found, pid) == found.end()) {
                found.push_back(pid);
            }
        }
    }
    found.erase(found.begin());
    return found;
}

MaybeError killProcessGroup(const ChildProcess* child) {
    if (child == nullptr) return std::nullopt;
    // Found before the child ends; the child first, so that it starts no other meanwhile.
    const std::vector<uint32_t> descendants = descendantProcessIds(*child);
    MaybeError error = killProcess(child);
    for (uint32_t pid : descendants) {
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
    }
    return error;
}

}  // namespace pelluvia

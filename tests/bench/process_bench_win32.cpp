/*
 * The same baselines on Windows, built on CreateProcessW alone. The child inherits this process's
 * environment, so a value given to setVariable counts from the next start on.
 */
#include <windows.h>

#include <cstdlib>

#include "common/text.h"
#include "tests/bench/process_bench.h"

namespace pelluvia::bench {

void bareStartAndWait(const std::string& program) {
    std::wstring path = wide(program);
    // The quotes keep a path with spaces together as one argument; the string is a variable
    // because CreateProcessW may write into its command line.
    std::wstring commandLine = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &created)) {
        std::abort();
    }
    CloseHandle(created.hThread);
    WaitForSingleObject(created.hProcess, INFINITE);
    CloseHandle(created.hProcess);
}

uint64_t bareReadAll(const std::string& program, char* target, size_t capacity) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) std::abort();
    // Both ends were made inheritable, and the TRUE below hands on every inheritable handle; this
    // leaves the child with the write end only.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::wstring path = wide(program);
    std::wstring commandLine = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &created)) {
        std::abort();
    }
    CloseHandle(created.hThread);
    // With this copy closed, the child's end leaves no writer, so ReadFile fails with a broken
    // pipe and the loop below stops.
    CloseHandle(writeEnd);
    static char buffer[1 << 20];
    uint64_t total = 0;
    for (;;) {
        char* into = target ? target + total : buffer;
        const DWORD room = static_cast<DWORD>(target ? capacity - total : sizeof buffer);
        DWORD got = 0;
        if (room == 0 || !ReadFile(readEnd, into, room, &got, nullptr)) break;
        total += got;
    }
    CloseHandle(readEnd);
    // Waiting comes after reading: a child with more output than the pipe holds blocks until it is
    // read and would never end.
    WaitForSingleObject(created.hProcess, INFINITE);
    CloseHandle(created.hProcess);
    return total;
}

void setVariable(const std::string& name, const std::string& value) {
    SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

}  // namespace pelluvia::bench

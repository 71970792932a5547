#include <windows.h>

#include "server/shutdown.h"

namespace pelluvia {

namespace {

using SetConsoleCtrlHandlerFunction = BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL);

// Written once by setupCtrlHandler before the handler is registered; only read afterwards.
std::function<void()> onStopRoutine;

// Every event (Ctrl+C, Ctrl+Break, console closed, logoff, shutdown) is handled alike. The
// system runs this on a thread of its own; it never returns to the system.
BOOL WINAPI consoleEventHandler(DWORD) {
    onStopRoutine();
    endProcess(0);
}

}  // namespace

void holdStopSignals() {}

void withStopSignalsHeldFromNewThreads(const std::function<void()>& work) {
    work();
}

void setupCtrlHandler(std::function<void()> onStop) {
    try {
        onStopRoutine = std::move(onStop);
        HMODULE kernel32 = LoadLibraryW(L"kernel32.dll");
        if (kernel32 == nullptr) return;
        auto procSetConsoleCtrlHR = reinterpret_cast<SetConsoleCtrlHandlerFunction>(
            reinterpret_cast<void*>(GetProcAddress(kernel32, "SetConsoleCtrlHandler")));
        if (procSetConsoleCtrlHR == nullptr) return;
        procSetConsoleCtrlHR(consoleEventHandler, TRUE);
    } catch (...) {
        // Without a handler a console event ends the launcher the system's way.
    }
}

void endProcess(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));  // not reached
}

}  // namespace pelluvia

#include <windows.h>

#include "common/text.h"
#include "server/log.h"
#include "launcher/session_end.h"
#include "server/shutdown.h"

namespace pelluvia {

namespace {

constexpr const wchar_t* windowClassName = L"PelluviaServerSessionEnd";

// Written once by watchSessionEnd before the window exists; only read afterwards, on this thread.
std::function<void()> onStopRoutine;

LRESULT CALLBACK sessionEndProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        // Windows may show the reason while the stop holds the end up; the end itself is allowed.
        ShutdownBlockReasonCreate(window, wide(sessionEndReason).c_str());
        return TRUE;
    case WM_ENDSESSION:
        if (wParam) {
            logf("%s", sessionEndLogLine);
            // The one stop: if a window close or a console event started it already, this waits
            // until it has finished. Windows ends the process once this message returns.
            onStopRoutine();
            ShutdownBlockReasonDestroy(window);
            endProcess(0);
        }
        // The end was cancelled: the launcher runs on.
        ShutdownBlockReasonDestroy(window);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

void watchSessionEnd(std::function<void()> onStop) {
    onStopRoutine = std::move(onStop);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = sessionEndProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = windowClassName;
    RegisterClassExW(&windowClass);
    // Top-level (no parent, not message-only), so that the session's end reaches it; never shown.
    // It lives until the process ends.
    CreateWindowExW(0, windowClassName, L"Pelluvia Server", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                    GetModuleHandleW(nullptr), nullptr);
}

void waitForStop() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    waitForever();
}

}  // namespace pelluvia

// Finding and reading the windows of another program on the screen (Windows only), for the tests
// that act as the person in front of a program: its top-level windows, their children, titles
// and window classes.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pelluvia::test {

// The window's title, or a control's caption.
std::string windowText(HWND window);
// The window's class name ("#32770" for a dialog, "Button", "Static", "Edit", ...).
std::string className(HWND window);

// The visible top-level windows of process `pid` on the calling thread's desktop.
std::vector<HWND> visibleWindowsOf(DWORD pid);
// Every child window of `parent`, the children's children included, visible or not.
std::vector<HWND> childrenOf(HWND parent);

// Asks `find` every 100 ms, up to `timeout`, until it gives a window; null if it never does.
template <class Find>
HWND waitForWindow(Find find, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (HWND found = find()) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

}  // namespace pelluvia::test

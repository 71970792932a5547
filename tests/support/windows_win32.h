// Finding and reading the windows of another program on the screen (Windows only), for the tests
// that act as the person in front of a program: its top-level windows, their children, titles
// and window classes.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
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

// A Wine desktop of the test's own with a 1920 x 1080 screen. Wine shows it on the X server of
// this test program, whichever program started Wine's other desktops. (The default desktop
// belongs to the first program that needed it, and when that program's X server goes away with
// its test, a window made there later may never show.) A program started by a thread that has
// joined the desktop lives on it, and so do the programs it starts.
class TestDesktop {
public:
    TestDesktop();
    ~TestDesktop();
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;

    // Runs `work` on a thread that has joined the desktop, and waits for it. A thread with no
    // window of its own may join; the test program's main thread is left as it is. Each thread
    // gets a handle of its own: Wine closes a thread's desktop handle when the thread ends.
    void run(const std::function<void()>& work) const;

private:
    std::wstring name_;
    HDESK desktop_ = nullptr;  // keeps the desktop while the test runs
};

}  // namespace pelluvia::test

/*
 * Looks up the windows of other processes through Win32 enumeration and runs test work on a
 * separate desktop. The enumeration callbacks capture nothing, so the address of the caller's
 * local result travels in the LPARAM and is cast back inside. A TestDesktop stores its screen
 * size, creates the desktop, lets run() join it by name from new threads, and undoes both steps at
 * the end.
 */
#include "tests/support/windows_win32.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/error.h"
#include "common/text.h"

namespace pelluvia::test {

std::string windowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    // The reported length leaves out the terminating null, so the buffer has one more character.
    // The resize then keeps only what was copied, as the title may change between the two calls.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), length + 1)));
    return narrow(text);
}

std::string className(HWND window) {
    wchar_t name[256];
    return GetClassNameW(window, name, 256) ? narrow(name) : std::string();
}

std::vector<HWND> visibleWindowsOf(DWORD pid) {
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{pid, {}};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* search = reinterpret_cast<Search*>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == search->pid && IsWindowVisible(window)) search->found.push_back(window);
            // FALSE would end the enumeration at this window.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::vector<HWND> childrenOf(HWND parent) {
    std::vector<HWND> children;
    EnumChildWindows(
        parent,
        [](HWND child, LPARAM parameter) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(parameter)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    return children;
}

TestDesktop::TestDesktop() : name_(L"pelluvia-test-" + std::to_wstring(GetCurrentProcessId())) {
    const std::wstring size = L"1920x1080";
    // The value is named after the desktop and is written before CreateDesktopW makes it. The size
    // in bytes counts the terminator: (9 + 1) * 2 = 20.
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", name_.c_str(), REG_SZ, size.c_str(),
                    static_cast<DWORD>((size.size() + 1) * sizeof(wchar_t)));
    desktop_ = CreateDesktopW(name_.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (!desktop_) ADD_FAILURE() << "CreateDesktopW: " << systemMessage(GetLastError());
}

TestDesktop::~TestDesktop() {
    if (desktop_) CloseDesktop(desktop_);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", name_.c_str());
}

void TestDesktop::run(const std::function<void()>& work) const {
    std::thread([&] {
        const HDESK handle = OpenDesktopW(name_.c_str(), 0, FALSE, GENERIC_ALL);
        if (!handle || !SetThreadDesktop(handle)) {
            ADD_FAILURE() << "could not join the test desktop: " << systemMessage(GetLastError());
            return;
        }
        work();
    }).join();
}

}  // namespace pelluvia::test

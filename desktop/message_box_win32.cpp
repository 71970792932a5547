#include <windows.h>

#include <mutex>

#include "desktop/message_box.h"
#include "common/text.h"

namespace pelluvia {

namespace {

using MessageBoxWFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

std::mutex lookupLock;
MessageBoxWFunction procMessageBoxW = nullptr;

// Binds MessageBoxW of user32.dll at first use. A failed lookup is not remembered, so the next
// call tries again.
MessageBoxWFunction messageBoxEntry() {
    std::lock_guard<std::mutex> lock(lookupLock);
    if (procMessageBoxW == nullptr) {
        HMODULE user32 = LoadLibraryW(L"user32.dll");
        if (user32 != nullptr) {
            procMessageBoxW = reinterpret_cast<MessageBoxWFunction>(
                reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
        }
    }
    return procMessageBoxW;
}

// A text holding a NUL cannot be handed to the dialog whole, so it is not shown at all.
bool toDialogText(std::string_view text, std::wstring& out) {
    if (text.find('\0') != std::string_view::npos) return false;
    out = wide(text);
    return true;
}

}  // namespace

void messageBox(std::string_view title, std::string_view body) {
    try {
        std::wstring wideTitle;
        std::wstring wideBody;
        const bool titleOk = toDialogText(title, wideTitle);
        const bool bodyOk = toDialogText(body, wideBody);
        if (!titleOk || !bodyOk) return;
        MessageBoxWFunction show = messageBoxEntry();
        if (show == nullptr) return;
        constexpr UINT type = MB_OK | MB_ICONERROR | MB_SYSTEMMODAL;  // 0x1010
        show(nullptr, wideBody.c_str(), wideTitle.c_str(), type);
    } catch (...) {
        // The dialog is the last thing a failing program does; nothing may stop it from exiting.
    }
}

}  // namespace pelluvia

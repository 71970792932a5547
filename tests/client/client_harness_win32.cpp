/*
 * Plays the person at the screen for the client tests: it lays out an install folder, starts the
 * real program on a desktop of its own, and polls that desktop until the client ends, recording
 * and dismissing error dialogs and closing the main window. Standard output and error arrive
 * through two pipes emptied in the same loop, and the fake WebView2 loader's calls through a log
 * file. The polling thread fills the ClientRun, and the calling thread completes it after the
 * join. A failed copy or write is reported with ADD_FAILURE and the run still goes on.
 */
#include "tests/client/client_harness_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "common/environment.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/command_line.h"
#include "tests/support/windows_win32.h"

namespace pelluvia::client_test {

namespace {

using test::childrenOf;
using test::className;
using test::visibleWindowsOf;
using test::windowText;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counted from the start of the polling thread; a client still running after it is terminated and
// the test fails.
constexpr auto clientDeadline = 60s;
constexpr auto pollInterval = 100ms;
// The static control that holds a message box's text.
constexpr int messageTextId = 0xFFFF;

// The pixels of a `width` x `height` bitmap selected into `context`.
std::vector<COLORREF> pixels(HDC context, int width, int height) {
    // Row by row from the top, so the first element is the top left pixel, which showsErrorIcon
    // takes as the background colour.
    std::vector<COLORREF> found;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) found.push_back(GetPixel(context, x, y));
    }
    return found;
}

// What the screen shows at `area`.
std::vector<COLORREF> screenPixels(const RECT& area) {
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    // Made compatible with the screen, not with the memory context: a new memory context holds a
    // one-pixel monochrome bitmap, and a bitmap made to match it would have no colours.
    const HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    const HGDIOBJ previous = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    std::vector<COLORREF> found = pixels(memory, width, height);
    // A bitmap cannot be deleted while it is selected into a context, so the previous one goes
    // back in first.
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return found;
}

// The system icon `icon` drawn at `width` x `height` over `background`.
std::vector<COLORREF> iconPixels(LPCWSTR icon, int width, int height, COLORREF background) {
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    const HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    const HGDIOBJ previous = SelectObject(memory, bitmap);
    const HBRUSH brush = CreateSolidBrush(background);
    const RECT area{0, 0, width, height};
    // The icon's transparent parts let this fill show through, as the dialog's own background does
    // on the screen.
    FillRect(memory, &area, brush);
    DrawIconEx(memory, 0, 0, LoadIconW(nullptr, icon), width, height, 0, nullptr, DI_NORMAL);
    std::vector<COLORREF> drawn = pixels(memory, width, height);
    DeleteObject(brush);
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return drawn;
}

// Whether the dialog's icon control shows the system's error icon. A handle of another process
// says nothing here, so the screen is compared with the icon drawn here; the dialog may still
// be painting, so this looks again for a few seconds.
bool showsErrorIcon(HWND dialog) {
    HWND iconControl = nullptr;
    for (HWND child : childrenOf(dialog)) {
        // The low style bits of a static control hold its type as a number, not as separate flags,
        // so they are masked and compared whole.
        if (className(child) == "Static" && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
            IsWindowVisible(child)) {
            iconControl = child;
        }
    }
    if (!iconControl) return false;
    RECT area;
    GetWindowRect(iconControl, &area);
    const auto deadline = Clock::now() + 5s;
    while (true) {
        const std::vector<COLORREF> shown = screenPixels(area);
        // The match is exact, pixel for pixel. The background comes from the icon's top left
        // corner, which the error icon leaves transparent, so no dialog colour has to be assumed.
        if (!shown.empty() &&
            shown == iconPixels(IDI_ERROR, area.right - area.left, area.bottom - area.top, shown.front())) {
            return true;
        }
        // Checked after the comparison, so the screen is looked at once at least, however slow the
        // drawing was.
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(pollInterval);
    }
}

// One end of a pipe the client writes into; read without blocking while the client runs.
class OutputPipe {
public:
    OutputPipe() {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        if (!CreatePipe(&read_, &write_, &inheritable, 0)) ADD_FAILURE() << systemMessage(GetLastError());
        // The client is to inherit the write end only; the read end stays with this process.
        SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    }
    ~OutputPipe() {
        closeWriteEnd();
        if (read_) CloseHandle(read_);
    }
    HANDLE writeEnd() const { return write_; }
    void closeWriteEnd() {
        if (write_) CloseHandle(write_);
        // Cleared so that the destructor does not close the handle a second time after run() has
        // closed it.
        write_ = nullptr;
    }
    // Takes in whatever the client has written so far.
    void drain() {
        DWORD available = 0;
        // ReadFile on an empty pipe would block the polling loop, so the peek asks first and the
        // read takes only what is there. Once the client has ended and the pipe is empty, the peek
        // fails and the loop stops.
        while (PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            std::string piece(available, '\0');
            DWORD got = 0;
            if (!ReadFile(read_, piece.data(), available, &got, nullptr) || got == 0) return;
            text_.append(piece, 0, got);
        }
    }
    const std::string& text() const { return text_; }

private:
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
    std::string text_;
};

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW(wide(folder + "\\*").c_str(), &entry);
    // A folder that cannot be listed gives an empty list, which then differs from the files a test
    // expects.
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = narrow(entry.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

void writeFile(const std::string& path, std::string_view content) {
    if (MaybeError error = createDirectories(parentPath(path))) ADD_FAILURE() << error->text;
    if (MaybeError error = writeWholeFile(path, content)) ADD_FAILURE() << error->text;
}

void copyFile(const std::string& from, const std::string& to) {
    if (!CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE)) {
        ADD_FAILURE() << "could not copy " << from << " to " << to << ": " << systemMessage(GetLastError());
    }
}

}  // namespace

// The process id in the desktop's name keeps test programs that run at the same time apart, both
// on the screen and in the registry. The accented folder name and its spaces put the client's path
// handling to the test in every run.
ClientInstall::ClientInstall()
    : dir_(temp_ / "Logiciels \u00C9cole\\Pelluvia Client"),
      desktop_(L"pelluvia-client-test-" + std::to_wstring(GetCurrentProcessId())) {
    // Wine gives a program started on a desktop of this name a screen of this size.
    const std::wstring size = L"1920x1080";
    // The size is in bytes and includes the closing null: 9 characters and the null make 10, or 20
    // bytes with two-byte characters.
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", desktop_.c_str(), REG_SZ, size.c_str(),
                    static_cast<DWORD>((size.size() + 1) * sizeof(wchar_t)));
}

ClientInstall::~ClientInstall() {
    // The registry value outlives the process, so it is removed here by the same name.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", desktop_.c_str());
}

std::string ClientInstall::serverAddressPath() const {
    return joinPath({dir_, "server-address.txt"});
}

// Files are added and overwritten but not removed, so a setup without an address or runtime means
// a missing file only as long as no earlier run on this object put one there.
ClientRun ClientInstall::run(const ClientSetup& setup) {
    const std::string client = joinPath({dir_, "pelluvia-client.exe"});
    if (MaybeError error = createDirectories(dir_)) ADD_FAILURE() << error->text;
    copyFile(test::programPath("pelluvia-client"), client);
    if (setup.serverAddress) writeFile(serverAddressPath(), *setup.serverAddress);
    if (setup.runtime) {
        copyFile(joinPath({test::binDir(), FAKE_WEBVIEW2_LOADER}), joinPath({dir_, "WebView2Loader.dll"}));
    }
    const std::string workingFolder = temp_ / "working folder";
    // A decoy: a client that looked in its working folder instead of beside its program would find
    // this address, and the missing-file cases would no longer fail as expected.
    writeFile(joinPath({workingFolder, "server-address.txt"}), "198.51.100.99");
    const std::string callsPath = temp_ / "calls.txt";
    // Created empty so that the log can be read before the first call is written, and also when
    // the client makes none.
    writeFile(callsPath, "");

    std::vector<std::string> additions = setup.environment;
    additions.push_back("FAKE_WEBVIEW2_LOG=" + callsPath);
    const std::u16string environment = environmentBlock(buildEnvironment(environmentEntries(), additions, std::nullopt));

    OutputPipe output;
    OutputPipe errors;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop_.data();
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output.writeEnd();
    startup.hStdError = errors.writeEnd();
    std::wstring commandLine = wide(buildCommandLine(client, {}));
    PROCESS_INFORMATION process{};
    // The environment block is UTF-16, which CREATE_UNICODE_ENVIRONMENT announces; without the
    // flag it would be read as single-byte text. Handle inheritance has to be on for the client to
    // receive the two write ends.
    const BOOL started = CreateProcessW(wide(client).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                       CREATE_UNICODE_ENVIRONMENT, const_cast<char16_t*>(environment.c_str()),
                                       wide(workingFolder).c_str(), &startup, &process);
    output.closeWriteEnd();
    errors.closeWriteEnd();
    ClientRun run;
    if (!started) {
        ADD_FAILURE() << "could not start the client: " << systemMessage(GetLastError());
        return run;
    }

    // The user, on the client's desktop. A thread of its own, since a thread with windows of its
    // own cannot move to another desktop.
    std::thread user([&] {
        // This thread works on run and both pipes without a lock, which holds because the starting
        // thread does nothing but wait in join meanwhile.
        const auto deadline = Clock::now() + clientDeadline;
        HDESK desktop = nullptr;
        std::vector<HWND> dialogsSeen;
        bool windowClosed = false;
        while (true) {
            // Emptied in every round, since a client that filled a pipe's buffer would block in
            // its write and never reach its next window or its end.
            output.drain();
            errors.drain();
            if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) break;
            if (Clock::now() > deadline) {
                std::string shown;
                for (HWND window : visibleWindowsOf(process.dwProcessId)) shown += " \"" + windowText(window) + "\"";
                ADD_FAILURE() << "the client did not end within a minute; its windows:" << shown;
                TerminateProcess(process.hProcess, 1);
                WaitForSingleObject(process.hProcess, INFINITE);
                // The exit code is not read on this path; the output and the calls so far are
                // still collected after the join.
                return;
            }
            // The client makes its desktop as it starts.
            if (!desktop) {
                desktop = OpenDesktopW(desktop_.c_str(), 0, FALSE, GENERIC_ALL);
                if (desktop && !SetThreadDesktop(desktop)) ADD_FAILURE() << systemMessage(GetLastError());
            }
            // Until the desktop can be opened the list is empty, and the next round tries again.
            const std::vector<HWND> windows = desktop ? visibleWindowsOf(process.dwProcessId) : std::vector<HWND>{};
            for (HWND window : windows) {
                const std::string title = windowText(window);
                // "#32770" is the system's window class for dialogs, message boxes included. A
                // dialog can still be on the screen a round after its button was pressed, so those
                // already seen are passed over and each is recorded once.
                if (title == dialogTitle && className(window) == "#32770" &&
                    std::find(dialogsSeen.begin(), dialogsSeen.end(), window) == dialogsSeen.end()) {
                    dialogsSeen.push_back(window);
                    Dialog dialog;
                    dialog.body = windowText(GetDlgItem(window, messageTextId));
                    dialog.exStyle = static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE));
                    dialog.owned = GetWindow(window, GW_OWNER) != nullptr;
                    for (HWND child : childrenOf(window)) {
                        if (className(child) == "Button" && IsWindowVisible(child)) ++dialog.buttons;
                    }
                    dialog.errorIcon = showsErrorIcon(window);
                    // The client waits in the dialog: what it wrote before is all in the pipe.
                    errors.drain();
                    // The text runs from the client's start, so a second dialog's copy would also
                    // contain the lines written before the first.
                    dialog.errorsBefore = errors.text();
                    for (HWND other : windows) {
                        if (other != window) dialog.otherWindows.push_back(windowText(other));
                    }
                    run.dialogs.push_back(dialog);
                    // Posted, not sent: the call returns at once, and the loop goes on draining
                    // the pipes while the client closes the dialog.
                    PostMessageW(GetDlgItem(window, IDOK), BM_CLICK, 0, 0);
                } else if (title == windowTitle && !windowClosed) {
                    // Closed once the page has been asked for, unless the test closes it while
                    // the browser is still being made.
                    const std::string calls = test::readFile(callsPath);
                    // The window is left open and looked at again in the next round, about 100 ms
                    // later, until the log holds the navigation.
                    if (!setup.closeWindowAtOnce && calls.find("WebView.Navigate ") == std::string::npos) continue;
                    MainWindow seen;
                    GetWindowRect(window, &seen.rect);
                    // Counts the windows with the main title, this one included, so a single main
                    // window gives 1.
                    for (HWND other : windows) seen.count += windowText(other) == windowTitle ? 1 : 0;
                    run.window = seen;
                    windowClosed = true;
                    PostMessageW(window, WM_CLOSE, 0, 0);
                }
            }
            std::this_thread::sleep_for(pollInterval);
        }
        DWORD exitCode = 0;
        GetExitCodeProcess(process.hProcess, &exitCode);
        run.exitCode = exitCode;
    });
    // After the join, run and the pipes belong to this thread alone again.
    user.join();
    // Picks up what the client wrote between the loop's last drain and its end.
    output.drain();
    errors.drain();
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);

    run.output = output.text();
    run.errors = errors.text();
    run.calls = splitLines(test::readFile(callsPath));
    run.installFiles = folderEntries(dir_);
    return run;
}

}  // namespace pelluvia::client_test

// Running the real pelluvia-client.exe from a temporary install folder under Wine, and acting as
// the person in front of it: every dialog the client shows is read and closed with its OK
// button, and its window, once it shows a page, is closed as with the close box.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace pelluvia::client_test {

inline constexpr const char* dialogTitle = "Pelluvia \u2014 could not start";
inline constexpr const char* windowTitle = "Pelluvia";

// What the install folder holds besides the client.
struct ClientSetup {
    std::optional<std::string> serverAddress;  // the bytes of server-address.txt; none: no file
    bool runtime = false;                       // the fake web-view runtime as WebView2Loader.dll
    std::vector<std::string> environment;       // "NAME=value" entries that steer the fake runtime
    bool closeWindowAtOnce = false;             // close the window as soon as it shows, page or not
};

// A dialog of the client, as it was on the screen.
struct Dialog {
    std::string body;                       // the text of its static control 0xFFFF
    DWORD exStyle = 0;
    bool owned = false;
    int buttons = 0;                        // visible push buttons
    bool errorIcon = false;                 // its icon looks exactly like the system's error icon
    std::string errorsBefore;               // what the client wrote to standard error before it
    std::vector<std::string> otherWindows;  // titles of the client's other visible windows then
};

// The client's main window, as it was once the page was asked for.
struct MainWindow {
    RECT rect{};
    int count = 0;  // visible windows titled "Pelluvia"
};

struct ClientRun {
    std::optional<DWORD> exitCode;  // none: the client did not end within the deadline
    std::vector<Dialog> dialogs;
    std::optional<MainWindow> window;
    std::string output;                     // standard output
    std::string errors;                     // standard error
    std::vector<std::string> calls;         // the fake runtime's record of calls
    std::vector<std::string> installFiles;  // the install folder's entries after the run, sorted
};

// A temporary install folder (its path holds a blank and letters outside ASCII) and the means
// to run the client from it. The client starts in another folder, which holds a decoy
// server-address.txt: only the file beside the executable may count.
class ClientInstall {
public:
    ClientInstall();
    ~ClientInstall();

    const std::string& dir() const { return dir_; }
    std::string serverAddressPath() const;

    // Lays out the install folder, runs the client on a desktop of its own (1920 x 1080) and
    // plays the user until the client ends, a minute at most.
    ClientRun run(const ClientSetup& setup);

private:
    test::TempDir temp_;
    std::string dir_;
    std::wstring desktop_;
};

using test::hostMessages;
using test::splitLines;

}  // namespace pelluvia::client_test

// The launcher with its own window, under Wine with an X server and the fake web-view runtime
// beside the launcher as WebView2Loader.dll: the window it shows and how it ends when the window
// is closed, a console event comes or Windows ends the session; and the browser fallback when
// the runtime answers but no window can be made, or the runtime cannot even be asked.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "launcher/banner.h"
#include "launcher/session_end.h"
#include "tests/e2e/launcher_harness.h"
#include "tests/support/windows_win32.h"

namespace pelluvia::e2e {
namespace {

constexpr const char* windowTitle = "Pelluvia Server";
const std::string fallbackLine =
    "Could not open Pelluvia in its own window (see launcher.log) \u2014 opening it in your default browser instead.\n";
const std::string stopLines = "\nShutting down Pelluvia Server...\n";
const std::string windowFailedLogLine =
    "WebView2 window failed to open despite the runtime being detected \u2014 will fall back to the system browser";
const std::vector<std::string> adminArguments = {"-h127.0.0.1", "-P33069", "-uroot", "shutdown"};
const std::string setupURL = "http://localhost:8080/install/";
const std::string startURL = "http://localhost:8080/";

// The variables that steer the fake runtime (see tests/fake-webview2/fake_webview2.cpp).
constexpr const char* fakeRuntimeVariables[] = {"FAKE_WEBVIEW2_VERSION", "FAKE_WEBVIEW2_VERSION_RESULT",
                                                "FAKE_WEBVIEW2_FAIL", "FAKE_WEBVIEW2_FAIL_CODE", "FAKE_WEBVIEW2_LOG"};

// What the launcher prints from its start up to the moment it shows the application.
std::string startLines(bool firstRun) {
    return (firstRun ? "First run \u2014 setting up the database (this takes a minute)...\n" : "") +
           std::string("Starting the database engine...\nStarting the web server...\n") + bannerText(localLanIP()) +
           (firstRun ? "First run \u2014 opening the setup page...\n" : "");
}

std::vector<std::string> lastLogMessages(const LaunchLayout& layout, size_t count) {
    const std::vector<std::string> log = logMessages(test::readFile(layout.launcherLog));
    return std::vector<std::string>(log.end() - static_cast<long>(std::min(count, log.size())), log.end());
}

// The visible top-level windows of process `pid` titled "Pelluvia Server", on the calling
// thread's desktop.
std::vector<HWND> appWindowsOf(DWORD pid) {
    std::vector<HWND> found;
    for (HWND window : test::visibleWindowsOf(pid)) {
        if (test::windowText(window) == windowTitle) found.push_back(window);
    }
    return found;
}

// An install with the stand-in servers and the fake runtime beside the launcher, a desktop for
// the launcher's window, and the record of what the launcher asked of the runtime.
class LauncherWindow : public testing::Test {
protected:
    void SetUp() override {
        // A variable set by an earlier test of this program would reach this run's launcher.
        for (const char* name : fakeRuntimeVariables) test::unsetVariable(name);
        test::copyFile(joinPath({test::binDir(), FAKE_WEBVIEW2_LOADER}), joinPath({install.dir(), "WebView2Loader.dll"}));
    }

    // Starts the launcher on the test desktop; the fake runtime records its calls.
    void start(LaunchOptions options) {
        options.environment.emplace_back("FAKE_WEBVIEW2_LOG", callsFile());
        desktop.run([&] { launcher = std::make_unique<RunningLauncher>(install, options); });
        ASSERT_TRUE(launcher && launcher->started());
    }

    std::string callsFile() const { return install.temp("webview2-calls.txt"); }
    std::vector<std::string> calls() const {
        return test::fileExists(callsFile()) ? test::splitLines(test::readFile(callsFile())) : std::vector<std::string>{};
    }
    bool askedFor(std::string_view start) const {
        const std::vector<std::string> all = calls();
        return std::any_of(all.begin(), all.end(), [&](const std::string& call) { return call.starts_with(start); });
    }

    // The launcher's window once it has been told the page to load: its outer rectangle and how
    // many such windows there are. Nothing when none came within a minute.
    struct ShownWindow {
        HWND handle = nullptr;
        RECT rect{};
        size_t count = 0;
    };
    std::optional<ShownWindow> waitForWindow() const {
        std::optional<ShownWindow> shown;
        desktop.run([&] {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < deadline) {
                const std::vector<HWND> windows = appWindowsOf(launcher->pid());
                if (!windows.empty() && askedFor("WebView.Navigate ")) {
                    shown = ShownWindow{windows.front(), {}, windows.size()};
                    GetWindowRect(shown->handle, &shown->rect);
                    return;
                }
                std::this_thread::sleep_for(100ms);
            }
        });
        return shown;
    }

    // When the launcher, which has ended, was seen ending. The harness's watch thread notes it a
    // moment after waitForExit has returned, later still on a busy machine.
    std::optional<uint64_t> launcherEndTime() const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        std::optional<uint64_t> end = launcher->endedAt();
        while (!end && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            end = launcher->endedAt();
        }
        return end;
    }

    size_t visibleAppWindows() const {
        size_t count = 0;
        desktop.run([&] { count = appWindowsOf(launcher->pid()).size(); });
        return count;
    }

    // Members are destroyed from the last: the launcher first, then every process of the
    // install, and the desktop once nothing runs on it any more.
    test::TestDesktop desktop;
    Install install;
    std::unique_ptr<RunningLauncher> launcher;
};

// How the window path ends: the user closes the window, or a console event comes while it is open.
enum class Stop { closeBox, consoleEvent };

struct WindowRun {
    std::string name;
    bool firstRun;
    Stop stop;

    friend void PrintTo(const WindowRun& c, std::ostream* out) { *out << c.name; }
};

class LauncherWithWindow : public LauncherWindow, public testing::WithParamInterface<WindowRun> {};

// The runtime answers and the window opens: no browser, the window centred on the screen with
// the data folder's WebView2 as the browser's user-data folder, the page asked for once. Closing
// it, or a console event, runs the stop: the database server is let finish the orderly stop
// that the administration tool asked for, the web server is killed, and the launcher ends with
// status 0 after both.
TEST_P(LauncherWithWindow, ShowsTheAppAndStopsBothServersAtTheEnd) {
    const WindowRun& run = GetParam();
    const LaunchLayout& layout = install.layout();
    if (!run.firstRun) {
        notFirstRun(layout);
    }
    LaunchOptions options;
    options.behaviour["mysqld"] = "record,serve:127.0.0.1:33069:1500";
    options.behaviour["mysqladmin"] = "record,send:127.0.0.1:33069:shutdown,stamp:admin-end";
    options.environment = {{"FAKE_WEBVIEW2_VERSION", "120.0.2210.91"}};
    ASSERT_NO_FATAL_FAILURE(start(options));

    const std::optional<ShownWindow> window = waitForWindow();
    ASSERT_TRUE(window.has_value()) << "no window titled \"" << windowTitle << "\" asked for a page\n"
                                    << launcher->output();
    EXPECT_EQ(window->count, 1u);
    // 1280 x 800 outside, centred on the 1920 x 1080 screen.
    const RECT& rect = window->rect;
    EXPECT_EQ(std::vector<long>({rect.left, rect.top, rect.right, rect.bottom}),
              std::vector<long>({320, 140, 1600, 940}));

    // The browser keeps its data in the data folder, shows no developer tools and no context
    // menus, and goes to the page once.
    const std::vector<std::string> expectedSetUp = {
        "CreateCoreWebView2EnvironmentWithOptions browserExecutableFolder=(null) userDataFolder=" +
            joinPath({layout.dataRoot, "WebView2"}) + " environmentOptions=(null)",
        "Settings.put_AreDefaultContextMenusEnabled 0",
        "Settings.put_AreDevToolsEnabled 0",
        "WebView.Navigate " + (run.firstRun ? setupURL : startURL),
    };
    std::vector<std::string> setUp;
    for (const std::string& call : calls()) {
        for (const std::string& expected : expectedSetUp) {
            if (call.substr(0, call.find(' ')) == expected.substr(0, expected.find(' '))) setUp.push_back(call);
        }
    }
    EXPECT_EQ(setUp, expectedSetUp);

    const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld", 0ms);
    const std::optional<standin::Record> php = install.waitForRecord("php", 0ms);
    ASSERT_TRUE(mysqld && php);
    const ProcessWatch database(mysqld->pid);
    const ProcessWatch webServer(php->pid);
    EXPECT_TRUE(database.running() && webServer.running()) << "a server ended while the window was open";

    if (run.stop == Stop::closeBox) {
        desktop.run([&] { PostMessageW(window->handle, WM_CLOSE, 0, 0); });
    } else {
        // The handler's stop runs beside the message loop; the window stays until the end.
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(launcher->consoleEvent(SIGINT));
        ASSERT_TRUE(launcher->waitForOutput(stopLines));
        EXPECT_EQ(visibleAppWindows(), 1u) << "the window went before the launcher ended";
    }
    EXPECT_EQ(launcher->waitForExit(90s), std::optional<uint32_t>(0)) << launcher->output();

    EXPECT_EQ(launcher->output(), startLines(run.firstRun) + stopLines);
    EXPECT_EQ(lastLogMessages(layout, 2), (std::vector<std::string>{"Web server is up on port 8080", "Shutting down..."}));
    EXPECT_TRUE(install.records(browserProgramName).empty()) << "a browser was started beside the window";
    const std::vector<standin::Record> admin = install.records("mysqladmin");
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0].arguments, adminArguments);
    // The user-data folder is the runtime's to make.
    EXPECT_FALSE(dirExists(joinPath({layout.dataRoot, "WebView2"})));

    const std::vector<standin::Event> adminEnd = install.events("admin-end");
    const std::vector<standin::Event> stopped = install.events("stopped");
    ASSERT_EQ(adminEnd.size(), 1u);
    ASSERT_EQ(stopped.size(), 1u) << "the database server was killed during its orderly stop";
    const std::optional<uint64_t> webServerEnd = webServer.waitForEnd(10s);
    const std::optional<uint64_t> databaseEnd = database.waitForEnd(10s);
    ASSERT_TRUE(webServerEnd.has_value()) << "the web server is still running";
    ASSERT_TRUE(databaseEnd.has_value()) << "the database server is still running";
    EXPECT_GE(*webServerEnd, adminEnd[0].milliseconds) << "the web server ended before the tool did";
    EXPECT_GE(*databaseEnd, adminEnd[0].milliseconds + 1000) << "stopped earlier than one second after the tool";
    const std::optional<uint64_t> launcherEnd = launcherEndTime();
    ASSERT_TRUE(launcherEnd.has_value());
    EXPECT_GE(*launcherEnd, stopped[0].milliseconds) << "the launcher ended before its database server";
}

INSTANTIATE_TEST_SUITE_P(Stops, LauncherWithWindow,
                         testing::Values(WindowRun{"FirstRunClosedWithTheCloseBox", true, Stop::closeBox},
                                         WindowRun{"LaterRunStoppedByAConsoleEvent", false, Stop::consoleEvent}));

// A runtime whose window cannot be made, or which cannot be asked for its version.
struct Fallback {
    std::string name;
    std::vector<std::pair<std::string, std::string>> runtime;  // the fake runtime's variables
    std::string logLine;                                       // why the launcher fell back
    std::vector<std::string> hostLines;                        // the host's lines on standard error

    friend void PrintTo(const Fallback& c, std::ostream* out) { *out << c.name; }
};

class LauncherFallback : public LauncherWindow, public testing::WithParamInterface<Fallback> {};

// The launcher says why on its console and in its log, opens the browser instead, leaves no
// window behind, and a console event then stops it with status 0.
TEST_P(LauncherFallback, OpensTheBrowserInsteadAndStopsOnAConsoleEvent) {
    const Fallback& fallback = GetParam();
    const LaunchLayout& layout = install.layout();
    LaunchOptions options;
    options.environment = fallback.runtime;
    ASSERT_NO_FATAL_FAILURE(start(options));
    ASSERT_TRUE(launcher->waitUntilRunning(60s)) << launcher->output();

    const std::string output = launcher->output();
    const std::string start = startLines(true);
    ASSERT_TRUE(output.starts_with(start) && output.ends_with(fallbackLine)) << output;
    EXPECT_EQ(test::hostMessages(output.substr(start.size(), output.size() - start.size() - fallbackLine.size())),
              fallback.hostLines);
    EXPECT_EQ(lastLogMessages(layout, 2), (std::vector<std::string>{"Web server is up on port 8080", fallback.logLine}));
    const std::vector<standin::Record> browser = install.records(browserProgramName);
    ASSERT_EQ(browser.size(), 1u);
    EXPECT_EQ(browser[0].arguments, (std::vector<std::string>{"/c", "start", "", setupURL}));
    EXPECT_EQ(visibleAppWindows(), 0u) << "a window was left on the screen";
    EXPECT_FALSE(askedFor("WebView.Navigate ")) << "a page was asked for";

    const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld", 0ms);
    const std::optional<standin::Record> php = install.waitForRecord("php", 0ms);
    ASSERT_TRUE(mysqld && php);
    const ProcessWatch database(mysqld->pid);
    const ProcessWatch webServer(php->pid);
    ASSERT_TRUE(launcher->consoleEvent(SIGINT));
    EXPECT_EQ(launcher->waitForExit(90s), std::optional<uint32_t>(0)) << launcher->output();
    EXPECT_EQ(launcher->output(), output + stopLines);
    EXPECT_EQ(lastLogMessages(layout, 1), std::vector<std::string>{"Shutting down..."});
    EXPECT_EQ(install.records("mysqladmin").size(), 1u);
    EXPECT_TRUE(webServer.waitForEnd(10s).has_value()) << "the web server is still running";
    EXPECT_TRUE(database.waitForEnd(10s).has_value()) << "the database server is still running";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LauncherFallback,
    testing::Values(
        Fallback{"EnvironmentFails",
                 {{"FAKE_WEBVIEW2_VERSION", "120.0.2210.91"}, {"FAKE_WEBVIEW2_FAIL", "environment"}},
                 windowFailedLogLine,
                 {"Creating environment failed with 80004005"}},
        // The window exists by then; the runtime fails in it.
        Fallback{"ControllerFails",
                 {{"FAKE_WEBVIEW2_VERSION", "120.0.2210.91"},
                  {"FAKE_WEBVIEW2_FAIL", "controller"},
                  {"FAKE_WEBVIEW2_FAIL_CODE", "80070005"}},
                 windowFailedLogLine,
                 {"Creating controller failed with 80070005"}},
        Fallback{"VersionQueryFails",
                 {{"FAKE_WEBVIEW2_VERSION_RESULT", "80070005"}},
                 "WebView2 runtime not detected (err=GetAvailableCoreWebView2BrowserVersionString returned HRESULT "
                 "0x80070005, version=\"\") \u2014 will fall back to the system browser",
                 {}}));

// The launcher's hidden window for the end of the session, found among its top-level windows.
HWND sessionEndWindowOf(DWORD pid) {
    struct Search {
        DWORD pid;
        HWND found = nullptr;
    } search{pid};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* search = reinterpret_cast<Search*>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t className[64] = {};
            GetClassNameW(window, className, 64);
            if (owner != search->pid || std::wstring(className) != L"PelluviaServerSessionEnd") return TRUE;
            search->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// With its window or in the browser fallback, the launcher keeps the hidden window all along.
struct SessionRun {
    std::string name;
    bool withWindow;

    friend void PrintTo(const SessionRun& c, std::ostream* out) { *out << c.name; }
};

class LauncherSessionEnd : public LauncherWindow, public testing::WithParamInterface<SessionRun> {
protected:
    // Starts the launcher with servers that stamp their stop, waits until it runs, and watches
    // its servers. Gives its hidden window.
    HWND startAndFindHiddenWindow() {
        LaunchOptions options;
        options.behaviour["mysqld"] = "record,serve:127.0.0.1:33069:1500";
        options.behaviour["mysqladmin"] = "record,send:127.0.0.1:33069:shutdown,stamp:admin-end";
        // The fallback: a runtime that cannot even be asked for its version.
        options.environment = {GetParam().withWindow ? std::pair<std::string, std::string>{"FAKE_WEBVIEW2_VERSION", "120.0.2210.91"}
                                                     : std::pair<std::string, std::string>{"FAKE_WEBVIEW2_VERSION_RESULT", "80070005"}};
        start(options);
        if (GetParam().withWindow) {
            if (!waitForWindow()) ADD_FAILURE() << "no window\n" << launcher->output();
        } else if (!launcher->waitUntilRunning(60s)) {
            ADD_FAILURE() << "not running\n" << launcher->output();
        }
        const std::optional<standin::Record> mysqld = install.waitForRecord("mysqld", 0ms);
        const std::optional<standin::Record> php = install.waitForRecord("php", 0ms);
        if (mysqld && php) {
            database = std::make_unique<ProcessWatch>(mysqld->pid);
            webServer = std::make_unique<ProcessWatch>(php->pid);
        }
        HWND hidden = nullptr;
        desktop.run([&] { hidden = sessionEndWindowOf(launcher->pid()); });
        return hidden;
    }

    // Both servers and the launcher end as after any stop: the tool once, the database server
    // let finish its orderly stop, status 0.
    void expectStoppedInOrder() {
        EXPECT_EQ(launcher->waitForExit(90s), std::optional<uint32_t>(0)) << launcher->output();
        EXPECT_TRUE(launcher->output().ends_with(stopLines)) << launcher->output();
        EXPECT_EQ(install.records("mysqladmin").size(), 1u);
        EXPECT_EQ(install.events("stopped").size(), 1u) << "the database server was killed during its orderly stop";
        EXPECT_TRUE(webServer->waitForEnd(10s).has_value()) << "the web server is still running";
        EXPECT_TRUE(database->waitForEnd(10s).has_value()) << "the database server is still running";
    }

    // The servers the launcher started, watched from startAndFindHiddenWindow on.
    std::unique_ptr<ProcessWatch> database;
    std::unique_ptr<ProcessWatch> webServer;
};

// Windows ends the session (wineboot --end-session sends WM_QUERYENDSESSION, then WM_ENDSESSION
// to every top-level window): the launcher stops both servers in order before it ends with 0.
TEST_P(LauncherSessionEnd, EndOfTheSessionStopsBothServersFirst) {
    const HWND hidden = startAndFindHiddenWindow();
    ASSERT_NE(hidden, nullptr) << "no hidden window for the end of the session";
    ASSERT_TRUE(database && webServer);

    ProcessSpec endSession;
    endSession.program = "C:\\windows\\system32\\wineboot.exe";
    endSession.arguments = {"--end-session"};
    desktop.run([&] { EXPECT_EQ(runProcessWithin(endSession, 120'000), std::nullopt); });
    expectStoppedInOrder();
    EXPECT_EQ(lastLogMessages(install.layout(), 2),
              (std::vector<std::string>{std::string(sessionEndLogLine), "Shutting down..."}));
}

// An end of the session that is cancelled (WM_ENDSESSION with FALSE after the question): the
// launcher runs on with both servers, and a console event later stops it as ever.
TEST_P(LauncherSessionEnd, ACancelledEndLeavesItRunning) {
    const HWND hidden = startAndFindHiddenWindow();
    ASSERT_NE(hidden, nullptr) << "no hidden window for the end of the session";
    ASSERT_TRUE(database && webServer);

    desktop.run([&] {
        DWORD_PTR allowed = 0;
        ASSERT_NE(SendMessageTimeoutW(hidden, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10'000, &allowed), 0);
        EXPECT_EQ(allowed, static_cast<DWORD_PTR>(TRUE)) << "the launcher refused the end of the session";
        DWORD_PTR ignored = 0;
        ASSERT_NE(SendMessageTimeoutW(hidden, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10'000, &ignored), 0);
    });
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(launcher->endedAt().has_value()) << launcher->output();
    EXPECT_TRUE(database->running() && webServer->running()) << "a server was stopped";
    EXPECT_TRUE(install.records("mysqladmin").empty());
    const std::vector<std::string> log = logMessages(test::readFile(install.layout().launcherLog));
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(sessionEndLogLine)), 0);

    ASSERT_TRUE(launcher->consoleEvent(SIGINT));
    expectStoppedInOrder();
    EXPECT_EQ(lastLogMessages(install.layout(), 1), std::vector<std::string>{"Shutting down..."});
}

INSTANTIATE_TEST_SUITE_P(Runs, LauncherSessionEnd,
                         testing::Values(SessionRun{"WithTheWindow", true}, SessionRun{"InTheBrowserFallback", false}));

}  // namespace
}  // namespace pelluvia::e2e

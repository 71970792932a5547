// The web-view host on Windows, seen from outside: each test runs the probe program from a
// folder of its own, beside the fake runtime or without it, on a Wine desktop of a chosen screen
// size, and checks what the probe saw, what it wrote to standard error and what the fake runtime
// was asked. with-xvfb.sh gives this program an X server, so the windows are real.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "common/environment.h"
#include "common/paths.h"
#include "common/text.h"
#include "webview/webview_host.h"
#include "server/command_line.h"
#include "tests/support/support.h"

namespace pelluvia {
namespace {

using test::TempDir;
using test::hostMessages;
using test::splitLines;

// What one run of the probe gave.
struct ProbeRun {
    DWORD exitCode = 0;
    std::string output;  // "name=value" lines
    std::string errors;  // standard error, as written
    std::vector<std::string> calls;  // the fake runtime's record

    std::string value(const std::string& name) const {
        for (const std::string& line : splitLines(output)) {
            if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
        }
        return "(not printed)";
    }

    // The recorded calls after the probe's mark for `step` and before its next mark.
    std::vector<std::string> callsDuring(const std::string& step) const {
        std::vector<std::string> found;
        bool inside = false;
        for (const std::string& call : calls) {
            if (call.rfind("PROBE ", 0) == 0) {
                inside = call == "PROBE " + step;
            } else if (inside) {
                found.push_back(call);
            }
        }
        return found;
    }

    std::vector<std::string> callsStartingWith(const std::string& start) const {
        std::vector<std::string> found;
        for (const std::string& call : calls) {
            if (call.rfind(start, 0) == 0) found.push_back(call);
        }
        return found;
    }
};

enum class Loader {
    fake,             // the fake runtime as WebView2Loader.dll beside the probe
    broken,           // a WebView2Loader.dll without the loader's entry points
    none,             // no WebView2Loader.dll: the host's own loader reads the registry
    inCurrentFolder,  // the fake runtime planted in the probe's current folder only
    onPath,           // the fake runtime planted in a folder on PATH only
};

struct ProbeSetup {
    Loader loader = Loader::fake;
    std::vector<std::string> environment;  // "NAME=value" entries for the fake runtime
    int screenWidth = 1920;
    int screenHeight = 1080;
};

class WebViewHostTest : public testing::Test {
protected:
    TempDir dir;
    // Without a loader library the probe sees HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER below
    // this key, so the host's own loader finds only what a test registers there.
    const std::string registryRoot = "Software\\PelluviaTests\\" + std::to_string(GetCurrentProcessId());

    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, wide(registryRoot).c_str()); }

    // Runs the probe with `arguments` and waits for it (a minute at most).
    // The probe runs from its own folder, "program", with the test's folder as its current folder.
    ProbeRun runProbe(const ProbeSetup& setup, std::vector<std::string> arguments) {
        if (setup.loader != Loader::fake && setup.loader != Loader::broken) {
            arguments.insert(arguments.begin(), {"--registry-root", registryRoot});
        }
        const std::string programDir = dir / "program";
        const std::string probe = joinPath({programDir, "probe.exe"});
        test::copyFile(test::programPath("pelluvia-webview-probe"), probe);
        const std::string fakeLoader = joinPath({test::binDir(), "WebView2Loader.dll"});
        const std::string pathDir = dir / "on path";
        std::vector<std::string> additions = setup.environment;
        switch (setup.loader) {
        case Loader::fake:
            test::copyFile(fakeLoader, joinPath({programDir, "WebView2Loader.dll"}));
            break;
        case Loader::broken:
            test::copyFile(joinPath({test::binDir(), "fake-webview2-empty.dll"}),
                           joinPath({programDir, "WebView2Loader.dll"}));
            break;
        case Loader::none:
            break;
        case Loader::inCurrentFolder:
            test::copyFile(fakeLoader, dir / "WebView2Loader.dll");
            break;
        case Loader::onPath:
            test::copyFile(fakeLoader, joinPath({pathDir, "WebView2Loader.dll"}));
            additions.push_back("PATH=" + pathDir + ";" + getEnvironmentVariable("PATH").value_or(""));
            break;
        }
        const std::string callsPath = dir / "calls.txt";
        const std::string outputPath = dir / "output.txt";
        const std::string errorsPath = dir / "errors.txt";
        test::writeFile(callsPath, "");

        additions.push_back("FAKE_WEBVIEW2_LOG=" + callsPath);
        const std::u16string environment =
            environmentBlock(buildEnvironment(environmentEntries(), additions, std::nullopt));

        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        const HANDLE output = CreateFileW(wide(outputPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        const HANDLE errors = CreateFileW(wide(errorsPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        std::wstring desktop = desktopOfSize(setup.screenWidth, setup.screenHeight);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.lpDesktop = desktop.data();
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = output;
        startup.hStdError = errors;
        std::wstring commandLine = wide(buildCommandLine(probe, arguments));
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessW(wide(probe).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                           CREATE_UNICODE_ENVIRONMENT,
                                           const_cast<char16_t*>(environment.c_str()), wide(dir.path()).c_str(),
                                           &startup, &process);
        CloseHandle(output);
        CloseHandle(errors);
        ProbeRun run;
        if (!started) {
            ADD_FAILURE() << "could not start the probe: " << systemMessage(GetLastError());
            return run;
        }
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);
            ADD_FAILURE() << "the probe did not end within a minute";
        }
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        run.output = test::readFile(outputPath);
        run.errors = test::readFile(errorsPath);
        run.calls = splitLines(test::readFile(callsPath));
        EXPECT_TRUE(callsStartingWith(run, "UNEXPECTED").empty()) << "the host called a slot it should not";
        return run;
    }

    static std::vector<std::string> callsStartingWith(const ProbeRun& run, const std::string& start) {
        return run.callsStartingWith(start);
    }

    // Wine gives a desktop that a program is started on the size its configuration names; the
    // probe then sees a primary screen of that size. One desktop name per size and test program.
    static std::wstring desktopOfSize(int width, int height) {
        const std::wstring size = std::to_wstring(width) + L"x" + std::to_wstring(height);
        const std::wstring name = L"pelluvia-test-" + size + L"-" + std::to_wstring(GetCurrentProcessId());
        RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", name.c_str(), REG_SZ, size.c_str(),
                        static_cast<DWORD>((size.size() + 1) * sizeof(wchar_t)));
        return name;
    }

    static void TearDownTestSuite() {
        for (const wchar_t* size : {L"1920x1080", L"1280x720"}) {
            const std::wstring name = std::wstring(L"pelluvia-test-") + size + L"-" + std::to_wstring(GetCurrentProcessId());
            RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", name.c_str());
        }
    }
};

std::vector<std::string> launcherWindowArguments() {
    return {"window", "--title", "Pelluvia Server", "--size", "1280x800", "--user-data-dir",
            "C:\\ProgramData\\PelluviaERP\\WebView2", "--url", "http://localhost:8080/install/"};
}

// ---------------------------------------------------------------------------------------------
// The window itself

struct ScreenCase {
    int width;
    int height;

    friend void PrintTo(const ScreenCase& screen, std::ostream* out) { *out << screen.width << "x" << screen.height; }
};

// "left,top,right,bottom" as the probe prints rectangles.
ScreenRect rectFromText(const std::string& text) {
    int left = 0, top = 0, right = 0, bottom = 0;
    if (std::sscanf(text.c_str(), "%d,%d,%d,%d", &left, &top, &right, &bottom) != 4) return {};
    return {left, top, right - left, bottom - top};
}

class WindowOnScreen : public WebViewHostTest, public testing::WithParamInterface<ScreenCase> {};

TEST_P(WindowOnScreen, IsTitledStyledCentredAndInsideTheWorkArea) {
    const ScreenCase& screen = GetParam();
    ProbeSetup setup;
    setup.screenWidth = screen.width;
    setup.screenHeight = screen.height;
    // Wine keeps one screen size for all the desktops of a prefix: a test running beside this one
    // that opens a desktop of another size can change it meanwhile, even while the window is made.
    const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
    // The probe then runs again; a wrong place shows in every run.
    auto placedAsRuled = [&screen](const ProbeRun& run) {
        return rectFromText(run.value("rect")) == placeCentredWindow({0, 0, screen.width, screen.height},
                                                                     rectFromText(run.value("workarea")), 1280, 800);
    };
    ProbeRun run = runProbe(setup, launcherWindowArguments());
    for (int attempt = 1; attempt < 5 && (run.value("screen") != size || !placedAsRuled(run)); ++attempt) {
        run = runProbe(setup, launcherWindowArguments());
    }

    ASSERT_EQ(run.value("created"), "yes") << run.errors;
    ASSERT_EQ(run.value("screen"), size);
    EXPECT_EQ(run.value("webview-windows"), "1");
    EXPECT_EQ(run.value("title"), "Pelluvia Server");
    // WS_OVERLAPPEDWINDOW; the system adds WS_CLIPSIBLINGS to every top-level window, and showing
    // it WS_VISIBLE.
    EXPECT_EQ(run.value("style"), "14cf0000");
    // The outer rectangle: centred on the screen where the 1280 x 800 window fits the work area
    // Wine reports, and the work area's size from its edge where it does not; never beyond it,
    // so the title bar is always on the screen.
    const ScreenRect workArea = rectFromText(run.value("workarea"));
    const ScreenRect rect = rectFromText(run.value("rect"));
    EXPECT_EQ(rect, placeCentredWindow({0, 0, screen.width, screen.height}, workArea, 1280, 800)) << run.value("rect");
    EXPECT_TRUE(rect.x >= workArea.x && rect.y >= workArea.y && rect.x + rect.width <= workArea.x + workArea.width &&
                rect.y + rect.height <= workArea.y + workArea.height)
        << run.value("rect") << " beyond the work area " << run.value("workarea");
    if (screen.width == 1920 && screen.height == 1080) {
        EXPECT_EQ(run.value("rect"), "320,140,1600,940") << "a full HD screen keeps the plain centred window";
    }
    if (screen.height < 800) {
        EXPECT_EQ(rect.y, workArea.y) << "the title bar starts at the top of the work area";
        EXPECT_EQ(rect.height, workArea.height);
    }
    EXPECT_EQ(run.value("visible"), "yes");
    EXPECT_EQ(run.value("focus"), "frame");
    EXPECT_EQ(run.value("class-icons"), "one") << "one icon as large and small icon";
    EXPECT_EQ(run.value("class-icon-is-resource-1"), "yes");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exitCode, 0u);
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowOnScreen,
                         testing::Values(ScreenCase{1920, 1080}, ScreenCase{1280, 720}));

TEST_F(WebViewHostTest, ExtendedStyleIsOnlyWhatTheSystemAdds) {
    const ProbeRun run = runProbe({}, launcherWindowArguments());
    ASSERT_EQ(run.value("created"), "yes") << run.errors;
    // No extended style is asked for; the system gives every window with a sizing frame
    // WS_EX_WINDOWEDGE (0x100).
    const unsigned long exStyle = std::stoul(run.value("exstyle"), nullptr, 16);
    EXPECT_EQ(exStyle & ~static_cast<unsigned long>(WS_EX_WINDOWEDGE), 0ul) << run.value("exstyle");
}

struct DeveloperModeCase {
    bool developerMode;
    std::string enabled;  // what both settings are set to

    friend void PrintTo(const DeveloperModeCase& c, std::ostream* out) { *out << (c.developerMode ? "On" : "Off"); }
};

class BrowserSetUp : public WebViewHostTest, public testing::WithParamInterface<DeveloperModeCase> {};

TEST_P(BrowserSetUp, GoesInOrderBeforeTheFirstNavigation) {
    std::vector<std::string> arguments = {"window", "--user-data-dir", "C:\\Données\\Pelluvia Test\\WebView2",
                                          "--url", "http://192.0.2.10/"};
    if (GetParam().developerMode) arguments.push_back("--developer");
    const ProbeRun run = runProbe({}, arguments);
    ASSERT_EQ(run.value("created"), "yes") << run.errors;

    const std::string enabled = GetParam().enabled;
    const std::vector<std::string> expected = {
        "CreateCoreWebView2EnvironmentWithOptions browserExecutableFolder=(null) "
        "userDataFolder=C:\\Données\\Pelluvia Test\\WebView2 environmentOptions=(null)",
        "Environment.CreateCoreWebView2Controller parentWindow=" + run.value("hwnd"),
        "Controller.get_CoreWebView2",
        "Controller.put_Bounds " + run.value("client"),
        "WebView.get_Settings",
        "Settings.put_AreDefaultContextMenusEnabled " + enabled,
        "Settings.put_AreDevToolsEnabled " + enabled,
        "Settings.put_IsBuiltInErrorPageEnabled 0",
        "WebView.add_NavigationCompleted",
        "Controller.add_AcceleratorKeyPressed",
        "WebView.AddScriptToExecuteOnDocumentCreated "
        "window.external={invoke:s=>window.chrome.webview.postMessage(s)} (with handler)",
        "WebView.add_WebMessageReceived",
        // The first page is asked for only once the bridge script is in force.
        "AddScriptToExecuteOnDocumentCreated completed",
        "PROBE navigate",
        "WebView.Navigate http://192.0.2.10/",
        "PROBE run",
    };
    ASSERT_GE(run.calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(run.calls.begin(), run.calls.begin() + expected.size()), expected);
    EXPECT_EQ(run.value("client").rfind("0,0,", 0), 0u);
    EXPECT_FALSE(test::fileExists("C:\\Données\\Pelluvia Test")) << "the user-data folder is the runtime's to make";
}

INSTANTIATE_TEST_SUITE_P(DeveloperMode, BrowserSetUp,
                         testing::Values(DeveloperModeCase{false, "0"}, DeveloperModeCase{true, "1"}));

// A window made ahead of time and given time to get ready, as the launcher's while its servers
// start: the runtime's reports are dispatched meanwhile, so the browser is made in the hidden frame,
// and showing the window only finishes it.
TEST_F(WebViewHostTest, WindowGivenTimeToGetReadyMakesItsBrowserWhileHidden) {
    const ProbeRun run = runProbe({}, {"window", "--ready-for", "1500", "--url", "http://192.0.2.10/"});
    ASSERT_EQ(run.value("created"), "yes") << run.errors;
    EXPECT_EQ(run.value("hidden-after-ready"), "yes");
    EXPECT_EQ(run.callsDuring("ready"),
              std::vector<std::string>{"Environment.CreateCoreWebView2Controller parentWindow=" + run.value("hwnd")});
    const std::vector<std::string> shown = run.callsDuring("show");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), "Controller.get_CoreWebView2");
    EXPECT_EQ(run.callsStartingWith("Environment.CreateCoreWebView2Controller").size(), 1u);
    EXPECT_EQ(run.callsDuring("navigate"), std::vector<std::string>{"WebView.Navigate http://192.0.2.10/"});
}

// ---------------------------------------------------------------------------------------------
// The running window

TEST_F(WebViewHostTest, AnswersWellFormedCallsThroughTheLoopAndReportsTheOthers) {
    const std::vector<std::string> posted = {
        R"({"id":7,"method":"save","params":[1,"two"]})",
        "not a call",
        R"({"id":"8","method":"save","params":[]})",
        R"({"id":-12,"method":"load","params":[]})",
    };
    std::vector<std::string> arguments = launcherWindowArguments();
    for (const std::string& text : posted) {
        arguments.push_back("--message");
        arguments.push_back(text);
    }
    arguments.push_back("--json-message");
    arguments.push_back(R"({"id":9})");
    const ProbeRun run = runProbe({}, arguments);
    ASSERT_EQ(run.value("created"), "yes") << run.errors;

    // Each text goes back to the page as it came; the answers follow from the message loop,
    // after the runtime's handler has returned.
    std::vector<std::string> expected;
    for (const std::string& text : posted) {
        expected.push_back("MessageArgs.TryGetWebMessageAsString");
        expected.push_back("WebView.PostWebMessageAsString " + text);
    }
    expected.push_back("MessageArgs.TryGetWebMessageAsString");
    expected.push_back("WebView.ExecuteScript window._rpc[7].resolve(null); window._rpc[7] = undefined (no handler)");
    expected.push_back(
        "WebView.ExecuteScript window._rpc[-12].resolve(null); window._rpc[-12] = undefined (no handler)");
    EXPECT_EQ(run.callsDuring("messages"), expected);

    const std::vector<std::string> expectedErrors = {
        format("invalid RPC message: %v", parseRpcCall(posted[1]).error()),
        format("invalid RPC message: %v", parseRpcCall(posted[2]).error()),
        "invalid RPC message: the web message is not a text",
    };
    EXPECT_EQ(hostMessages(run.errors), expectedErrors);
}

TEST_F(WebViewHostTest, BrowserFollowsResizeAndMove) {
    const ProbeRun run = runProbe({}, launcherWindowArguments());
    ASSERT_EQ(run.value("created"), "yes") << run.errors;

    const std::vector<std::string> onResize = run.callsDuring("resize");
    ASSERT_FALSE(onResize.empty());
    EXPECT_EQ(onResize.back(), "Controller.put_Bounds " + run.value("resized-client"));
    EXPECT_NE(run.value("resized-client"), run.value("client"));

    const std::vector<std::string> onMove = run.callsDuring("move");
    EXPECT_NE(std::find(onMove.begin(), onMove.end(), "Controller.NotifyParentWindowPositionChanged"), onMove.end());
}

struct FocusCase {
    bool focusOnActivate;
    std::string focusAfterActivation;
    std::vector<std::string> callsOnActivation;

    friend void PrintTo(const FocusCase& c, std::ostream* out) { *out << (c.focusOnActivate ? "On" : "Off"); }
};

class Focus : public WebViewHostTest, public testing::WithParamInterface<FocusCase> {};

TEST_P(Focus, StaysWithTheFrameUnlessActivationShouldMoveIt) {
    std::vector<std::string> arguments = launcherWindowArguments();
    if (GetParam().focusOnActivate) arguments.push_back("--focus-on-activate");
    const ProbeRun run = runProbe({}, arguments);
    ASSERT_EQ(run.value("created"), "yes") << run.errors;

    EXPECT_EQ(run.value("focus"), "frame") << "after creation";
    EXPECT_EQ(run.value("focus-after-page-click"), "browser");
    EXPECT_EQ(run.value("focus-after-title-click"), "frame");
    EXPECT_EQ(run.value("focus-after-activate"), GetParam().focusAfterActivation);
    EXPECT_EQ(run.callsDuring("activate"), GetParam().callsOnActivation);
    if (!GetParam().focusOnActivate) {
        EXPECT_TRUE(callsStartingWith(run, "Controller.MoveFocus").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    FocusOnActivate, Focus,
    testing::Values(FocusCase{false, "frame", {}}, FocusCase{true, "browser", {"Controller.MoveFocus 0"}}));

TEST_F(WebViewHostTest, CloseBoxEndsTheLoopAtOnce) {
    const ProbeRun run = runProbe({}, launcherWindowArguments());
    ASSERT_EQ(run.value("created"), "yes") << run.errors;

    EXPECT_EQ(run.callsDuring("close"), std::vector<std::string>{"Controller.Close"});
    EXPECT_EQ(run.value("run-returned"), "yes");
    EXPECT_EQ(run.value("window-exists"), "no");
    EXPECT_EQ(run.value("done"), "yes") << "destroy() after the loop has nothing left to do";
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exitCode, 0u);
}

// ---------------------------------------------------------------------------------------------
// A server that cannot be reached: our page in place of the engine's, the address again every
// 5 seconds, and the reload keys

// What the fake runtime records of our page for `url`.
std::string unreachablePageCall(const std::string& url) {
    std::string html;
    for (const char c : unreachablePageHtml(url)) {
        html += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return "WebView.NavigateToString " + html;
}

struct UnreachableCase {
    std::string name;
    std::string failures;  // FAKE_WEBVIEW2_NAVIGATION_FAILURES
    std::string hold;      // how long the window runs before the scene, in milliseconds
    std::vector<std::string> navigations;  // "page" stands for our page, "app" for the address

    friend void PrintTo(const UnreachableCase& c, std::ostream* out) { *out << c.name; }
};

class Unreachable : public WebViewHostTest, public testing::WithParamInterface<UnreachableCase> {};

TEST_P(Unreachable, ShowsOurPageAndLoadsTheAddressAgainLater) {
    const std::string url = "http://localhost:8080/install/";
    ProbeSetup setup;
    setup.environment = {"FAKE_WEBVIEW2_NAVIGATION_FAILURES=" + GetParam().failures};
    std::vector<std::string> arguments = launcherWindowArguments();
    arguments.insert(arguments.end(), {"--hold", GetParam().hold});
    const ProbeRun run = runProbe(setup, arguments);
    ASSERT_EQ(run.value("created"), "yes") << run.errors;

    std::vector<std::string> expected;
    for (const std::string& navigation : GetParam().navigations) {
        expected.push_back(navigation == "page" ? unreachablePageCall(url) : "WebView.Navigate " + url);
    }
    EXPECT_EQ(run.callsStartingWith("WebView.Navigate"), expected);
    EXPECT_TRUE(run.callsStartingWith("WebView.Reload").empty());
    EXPECT_EQ(run.errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Unreachable,
    testing::Values(
        // Refused (CANNOT_CONNECT): our page at once, the address again only after 5 s ...
        UnreachableCase{"RefusedWithinTheInterval", "12", "1500", {"app", "page"}},
        // ... and then the application, which answers.
        UnreachableCase{"RefusedThenAnswered", "12", "7000", {"app", "page", "app"}},
        // A time-out after the refusal: our page again, and the next attempt 5 s later.
        UnreachableCase{"RefusedThenTimedOut", "12,7", "7000", {"app", "page", "app", "page"}},
        // The server answered with an error page of its own (UNKNOWN): that page stays.
        UnreachableCase{"ServersOwnErrorPage", "0", "1500", {"app"}},
        // Another navigation took its place (OPERATION_CANCELED).
        UnreachableCase{"Cancelled", "14", "1500", {"app"}}));

struct ReloadKeyCase {
    std::string name;
    std::string failures;          // FAKE_WEBVIEW2_NAVIGATION_FAILURES
    std::vector<std::string> keys;  // pressed one after the other
    std::vector<std::vector<std::string>> calls;  // what each press made the host do

    friend void PrintTo(const ReloadKeyCase& c, std::ostream* out) { *out << c.name; }
};

class ReloadKeys : public WebViewHostTest, public testing::WithParamInterface<ReloadKeyCase> {};

TEST_P(ReloadKeys, ReloadTheApplication) {
    ProbeSetup setup;
    setup.environment = {"FAKE_WEBVIEW2_NAVIGATION_FAILURES=" + GetParam().failures};
    std::vector<std::string> arguments = launcherWindowArguments();
    arguments.insert(arguments.end(), {"--hold", "1000"});
    for (const std::string& key : GetParam().keys) arguments.insert(arguments.end(), {"--press", key});
    const ProbeRun run = runProbe(setup, arguments);
    ASSERT_EQ(run.value("created"), "yes") << run.errors;

    for (size_t i = 0; i < GetParam().keys.size(); ++i) {
        const std::vector<std::string> during = run.callsDuring("press " + GetParam().keys[i]);
        // Our page that a failed attempt brings back, from the message loop, is not the key's doing.
        std::vector<std::string> ownCalls;
        std::copy_if(during.begin(), during.end(), std::back_inserter(ownCalls), [](const std::string& call) {
            return call.rfind("WebView.NavigateToString", 0) != 0;
        });
        EXPECT_EQ(ownCalls, GetParam().calls[i]) << GetParam().keys[i];
    }
    EXPECT_EQ(run.errors, "");
}

const std::string application = "WebView.Navigate http://localhost:8080/install/";

INSTANTIATE_TEST_SUITE_P(
    Pages, ReloadKeys,
    testing::Values(
        // On the application's page both keys reload it, in the page (the host keeps the key
        // from the browser) and with the keyboard focus on the frame; R alone does nothing.
        ReloadKeyCase{"OnTheApplication",
                      "",
                      {"page-f5", "page-ctrl-r", "page-r", "frame-f5", "frame-ctrl-r", "frame-r"},
                      {{"WebView.Reload", "FAKE key 116 kept by the host"},
                       {"WebView.Reload", "FAKE key 82 kept by the host"},
                       {"FAKE key 82 left to the browser"},
                       {"WebView.Reload"},
                       {"WebView.Reload"},
                       {}}},
        // On our page a reload asks for the address it stands in for, at once, not for our page.
        ReloadKeyCase{"OnOurPageInThePage", "12,12", {"page-f5"}, {{application, "FAKE key 116 kept by the host"}}},
        ReloadKeyCase{"OnOurPageOnTheFrame", "12,12", {"frame-ctrl-r"}, {{application}}}));

// ---------------------------------------------------------------------------------------------
// Creation failures

struct FailureCase {
    std::string name;
    Loader loader;
    std::vector<std::string> environment;
    std::string message;

    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class CreationFailure : public WebViewHostTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(CreationFailure, WritesOneLineAndLeavesNoWindow) {
    ProbeSetup setup;
    setup.loader = GetParam().loader;
    setup.environment = GetParam().environment;
    const ProbeRun run = runProbe(setup, launcherWindowArguments());

    EXPECT_EQ(run.value("created"), "no");
    EXPECT_EQ(hostMessages(run.errors), std::vector<std::string>{GetParam().message});
    EXPECT_EQ(run.value("webview-windows"), "0");
    EXPECT_EQ(run.value("quit-pending"), "no");
    EXPECT_EQ(run.exitCode, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CreationFailure,
    testing::Values(
        FailureCase{"LoaderWithoutEntryPoints", Loader::broken, {},
                    "Error calling Webview2Loader: WebView2Loader.dll does not export "
                    "GetAvailableCoreWebView2BrowserVersionString"},
        FailureCase{"NoRuntime", Loader::none, {}, "Result: 80070002"},
        FailureCase{"StartRefused", Loader::fake, {"FAKE_WEBVIEW2_FAIL=start", "FAKE_WEBVIEW2_FAIL_CODE=8007139f"},
                    "Result: 8007139f"},
        FailureCase{"Environment", Loader::fake, {"FAKE_WEBVIEW2_FAIL=environment", "FAKE_WEBVIEW2_FAIL_CODE=80070005"},
                    "Creating environment failed with 80070005"},
        FailureCase{"ControllerRefused", Loader::fake, {"FAKE_WEBVIEW2_FAIL=controller-start"},
                    "Creating controller failed with 80004005"},
        FailureCase{"Controller", Loader::fake, {"FAKE_WEBVIEW2_FAIL=controller", "FAKE_WEBVIEW2_FAIL_CODE=8007000e"},
                    "Creating controller failed with 8007000e"},
        FailureCase{"Settings", Loader::fake, {"FAKE_WEBVIEW2_FAIL=settings", "FAKE_WEBVIEW2_FAIL_CODE=80070057"},
                    "put_AreDevToolsEnabled failed with 80070057"}));

TEST_F(WebViewHostTest, SettingsRefusedReleasesTheBrowser) {
    ProbeSetup setup;
    setup.environment = {"FAKE_WEBVIEW2_FAIL=settings"};
    const ProbeRun run = runProbe(setup, launcherWindowArguments());
    ASSERT_EQ(run.value("created"), "no");
    EXPECT_EQ(run.calls.back(), "Controller.Close");
    EXPECT_TRUE(callsStartingWith(run, "WebView.Navigate").empty());
}

TEST_F(WebViewHostTest, ARefusedBridgeScriptStillLetsThePageLoad) {
    ProbeSetup setup;
    setup.environment = {"FAKE_WEBVIEW2_FAIL=script"};
    const ProbeRun run = runProbe(setup, launcherWindowArguments());
    ASSERT_EQ(run.value("created"), "yes") << run.errors;
    EXPECT_EQ(run.callsDuring("navigate"), std::vector<std::string>{"WebView.Navigate http://localhost:8080/install/"});
    EXPECT_EQ(run.errors, "");
}

// The user closes the half-made window while creation waits for the runtime: for the controller,
// or for the bridge script to be taken. That is a close, not a failure.
class ClosedWhileOpening : public WebViewHostTest, public testing::WithParamInterface<std::string> {};

TEST_P(ClosedWhileOpening, GivesAClosedWindowQuietly) {
    ProbeSetup setup;
    setup.environment = {"FAKE_WEBVIEW2_FAIL=" + GetParam()};
    std::vector<std::string> arguments = launcherWindowArguments();
    arguments.push_back("--close-early");
    const ProbeRun run = runProbe(setup, arguments);

    EXPECT_EQ(run.value("created"), "yes");
    EXPECT_EQ(run.value("webview-windows"), "0");
    EXPECT_EQ(run.value("run-returned"), "yes") << "run() of a closed window returns at once";
    EXPECT_EQ(run.value("quit-pending"), "no") << "no quit message is left for a later loop";
    EXPECT_TRUE(callsStartingWith(run, "WebView.Navigate").empty());
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exitCode, 0u);
}

INSTANTIATE_TEST_SUITE_P(Waits, ClosedWhileOpening, testing::Values("never", "script-never"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param == "never" ? std::string("ForTheController")
                                                          : std::string("ForTheBridgeScript");
                         });

// ---------------------------------------------------------------------------------------------
// The version query through WebView2Loader.dll

struct VersionCase {
    std::string name;
    Loader loader;
    std::vector<std::string> environment;
    std::string printed;  // the probe's "version=" (quoted) or "error=" line

    friend void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }
};

class VersionQuery : public WebViewHostTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(VersionQuery, KeepsTheLoadersMeaning) {
    ProbeSetup setup;
    setup.loader = GetParam().loader;
    setup.environment = GetParam().environment;
    const ProbeRun run = runProbe(setup, {"version"});

    const std::string printed = splitLines(run.output).empty() ? "" : splitLines(run.output).front();
    EXPECT_EQ(printed, GetParam().printed);
    if (GetParam().loader == Loader::fake) {
        EXPECT_EQ(run.calls, std::vector<std::string>{
                                 "GetAvailableCoreWebView2BrowserVersionString browserExecutableFolder=(null)"});
    }
    EXPECT_EQ(run.errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, VersionQuery,
    testing::Values(
        VersionCase{"Installed", Loader::fake, {"FAKE_WEBVIEW2_VERSION=121.0.2277.83"}, "version=\"121.0.2277.83\""},
        VersionCase{"FileNotFound", Loader::fake, {"FAKE_WEBVIEW2_VERSION_RESULT=80070002"}, "version=\"\""},
        VersionCase{"OtherFacilityLow16BitsTwo", Loader::fake, {"FAKE_WEBVIEW2_VERSION_RESULT=80040002"},
                    "version=\"\""},
        VersionCase{"AccessDenied", Loader::fake, {"FAKE_WEBVIEW2_VERSION_RESULT=80070005"},
                    "error=GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x80070005"},
        VersionCase{"PathNotFound", Loader::fake, {"FAKE_WEBVIEW2_VERSION_RESULT=80070003"},
                    "error=GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x80070003"},
        VersionCase{"LoaderWithoutEntryPoints", Loader::broken, {},
                    "error=WebView2Loader.dll does not export GetAvailableCoreWebView2BrowserVersionString"}));

// ---------------------------------------------------------------------------------------------
// Where WebView2Loader.dll may come from: beside the program, never the current folder or PATH,
// where anyone could have put a library of that name.

struct PlacementCase {
    std::string name;
    Loader loader;
    std::string printed;

    friend void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }
};

class LoaderPlacement : public WebViewHostTest, public testing::WithParamInterface<PlacementCase> {};

TEST_P(LoaderPlacement, OnlyTheProgramsOwnFolderCounts) {
    ProbeSetup setup;
    setup.loader = GetParam().loader;
    setup.environment = {"FAKE_WEBVIEW2_VERSION=99.0.0.1"};
    const ProbeRun run = runProbe(setup, {"version"});

    EXPECT_EQ(splitLines(run.output).at(0), GetParam().printed);
    if (GetParam().loader != Loader::fake) {
        EXPECT_EQ(run.calls, std::vector<std::string>{}) << "the planted library was called";
    }
    EXPECT_EQ(run.errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LoaderPlacement,
    testing::Values(PlacementCase{"BesideTheProgram", Loader::fake, "version=\"99.0.0.1\""},
                    PlacementCase{"CurrentFolder", Loader::inCurrentFolder, "version=\"\""},
                    PlacementCase{"FolderOnPath", Loader::onPath, "version=\"\""}));

// ---------------------------------------------------------------------------------------------
// The host's own loader: the runtime as the registry names it

class OwnLoader : public WebViewHostTest {
protected:
    // Registers a runtime of `version` in `hive` ("machine" or "user") with `folder` as its folder.
    void registerRuntime(const std::string& hive, const std::string& version, const std::string& folder) {
        const std::string software = registryRoot + "\\" + hive + "\\SOFTWARE\\Microsoft\\EdgeUpdate\\";
        const std::string guid = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
        setValue(software + "Clients\\" + guid, "pv", version);
        if (!folder.empty()) setValue(software + "ClientState\\" + guid, "EBWebView", folder);
    }

    // A runtime folder holding the fake runtime as its embedded browser library.
    std::string runtimeFolder(const std::string& version) {
        const std::string folder = dir / ("EdgeWebView\\Application\\" + version);
        test::copyFile(joinPath({test::binDir(), "WebView2Loader.dll"}), folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
        return folder;
    }

    ProbeRun runWithoutLoader(const std::vector<std::string>& arguments) {
        ProbeSetup setup;
        setup.loader = Loader::none;
        return runProbe(setup, arguments);
    }

private:
    static void setValue(const std::string& key, const std::string& name, const std::string& value) {
        const std::wstring text = wide(value);
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, wide(key).c_str(), wide(name).c_str(), REG_SZ, text.c_str(),
                                  static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
};

struct RegistrationCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> versions;  // hive and registered version
    std::string printed;

    friend void PrintTo(const RegistrationCase& c, std::ostream* out) { *out << c.name; }
};

class OwnLoaderVersion : public OwnLoader, public testing::WithParamInterface<RegistrationCase> {};

TEST_P(OwnLoaderVersion, ReadsTheRegisteredVersion) {
    for (const auto& [hive, version] : GetParam().versions) {
        registerRuntime(hive, version, runtimeFolder(version.empty() ? "empty" : version));
    }
    const ProbeRun run = runWithoutLoader({"version"});
    EXPECT_EQ(splitLines(run.output).at(0), GetParam().printed);
    EXPECT_EQ(run.errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, OwnLoaderVersion,
    testing::Values(RegistrationCase{"Nothing", {}, "version=\"\""},
                    RegistrationCase{"PerMachine", {{"machine", "120.0.2210.91"}}, "version=\"120.0.2210.91\""},
                    RegistrationCase{"PerUser", {{"user", "119.0.2151.58"}}, "version=\"119.0.2151.58\""},
                    RegistrationCase{"MachineBeforeUser",
                                     {{"user", "119.0.2151.58"}, {"machine", "120.0.2210.91"}},
                                     "version=\"120.0.2210.91\""},
                    RegistrationCase{"ZeroVersion", {{"machine", "0.0.0.0"}}, "version=\"\""},
                    RegistrationCase{"EmptyVersion", {{"machine", ""}}, "version=\"\""},
                    RegistrationCase{"ZeroMachineRealUser", {{"machine", "0.0.0.0"}, {"user", "119.0.2151.58"}},
                                     "version=\"119.0.2151.58\""}));

TEST_F(OwnLoader, CreatesTheWindowThroughTheRegisteredRuntime) {
    registerRuntime("machine", "120.0.2210.91", runtimeFolder("120.0.2210.91"));
    const ProbeRun run = runWithoutLoader(launcherWindowArguments());

    ASSERT_EQ(run.value("created"), "yes") << run.errors;
    ASSERT_FALSE(run.calls.empty());
    EXPECT_EQ(run.calls.front(),
              "CreateWebViewEnvironmentWithOptionsInternal checkRunningInstance=1 runtimeType=0 "
              "userDataFolder=C:\\ProgramData\\PelluviaERP\\WebView2 environmentOptions=(null)");
    EXPECT_EQ(run.callsDuring("navigate"), std::vector<std::string>{"WebView.Navigate http://localhost:8080/install/"});
    EXPECT_EQ(run.value("window-exists"), "no");
    EXPECT_EQ(run.errors, "");
}

TEST_F(OwnLoader, ReportsAMissingRuntimeLibrary) {
    registerRuntime("machine", "120.0.2210.91", dir / "EdgeWebView\\Application\\120.0.2210.91");
    const ProbeRun run = runWithoutLoader(launcherWindowArguments());

    EXPECT_EQ(run.value("created"), "no");
    // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), as the loader answers when it cannot load the library.
    EXPECT_EQ(hostMessages(run.errors), std::vector<std::string>{"Result: 8007007e"});
    EXPECT_EQ(run.value("webview-windows"), "0");
}

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_F(WebViewHostTest, StartupWarnsWhenTheThreadIsInAnotherApartment) {
    const ProbeRun run = runProbe({}, {"startup-after-mta"});
    // RPC_E_CHANGED_MODE
    EXPECT_EQ(hostMessages(run.errors), std::vector<std::string>{"Warning: CoInitializeEx call failed: E=80010106"});
    EXPECT_EQ(run.value("done"), "yes");
}

TEST_F(WebViewHostTest, StartupTwiceIsNoFailure) {
    const ProbeRun run = runProbe({}, {"startup-twice"});
    EXPECT_EQ(run.errors, "") << "S_FALSE, already initialised, is not a failure";
    EXPECT_EQ(run.value("done"), "yes");
}

}  // namespace
}  // namespace pelluvia

// The client's failed starts as a person sees them: the real pelluvia-client.exe runs under Wine
// with an X server, each dialog it shows is read from the screen and closed with its OK button.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "tests/client/client_harness_win32.h"

namespace pelluvia::client_test {
namespace {

const std::string reinstallAdvice =
    "\n\nTry reinstalling Pelluvia Client \u2014 re-run PelluviaClient-Setup.exe and enter your school's Pelluvia "
    "Server address again.";

const std::string runtimeMissing =
    "This computer is missing the Microsoft Edge WebView2 Runtime, which Pelluvia needs to display its window.\n\n"
    "This comes preinstalled on virtually all Windows 10/11 computers, so seeing this message usually means Windows "
    "updates have been off for a long time.\n\n"
    "Fix: on a computer with internet access, download and run the \"Evergreen Bootstrapper\" from Microsoft's "
    "WebView2 page (search \"Microsoft Edge WebView2 Runtime download\"), or simply run Windows Update. Then start "
    "Pelluvia again.";

const std::string noWindow =
    "Could not open the Pelluvia window.\n\nDetails may have been printed above if this was run from a command "
    "prompt.";

// The dialog body for a missing server-address.txt in `install`.
std::string missingFileBody(const ClientInstall& install) {
    return "Could not read the server address.\n\nopen " + install.serverAddressPath() + ": " +
           systemMessage(ERROR_FILE_NOT_FOUND) + reinstallAdvice;
}

struct FailedStart {
    std::string name;
    ClientSetup setup;
    std::string body;                     // empty: the missing-file body, which names the install folder
    std::vector<std::string> runtimeCalls;  // the fake runtime's calls, by name, in order
    std::vector<std::string> hostLines;     // the host's lines on standard error, before the dialog

    friend void PrintTo(const FailedStart& c, std::ostream* out) { *out << c.name; }
};

class ClientFailedStart : public testing::TestWithParam<FailedStart> {
protected:
    ClientInstall install;
};

TEST_P(ClientFailedStart, ShowsOneErrorDialogAndEndsWithStatusOne) {
    const FailedStart& c = GetParam();
    const ClientRun run = install.run(c.setup);

    ASSERT_EQ(run.dialogs.size(), 1u) << "exactly one dialog titled \"" << dialogTitle << "\"";
    const Dialog& dialog = run.dialogs.front();
    EXPECT_EQ(dialog.body, c.body.empty() ? missingFileBody(install) : c.body);
    EXPECT_EQ(hostMessages(dialog.errorsBefore), c.hostLines);
    EXPECT_EQ(dialog.otherWindows, std::vector<std::string>{}) << "nothing else of the client is on the screen";

    // An error box that stays above everything: system-modal, no owner, the error icon, one
    // button.
    EXPECT_TRUE(dialog.exStyle & WS_EX_TOPMOST) << std::hex << dialog.exStyle;
    EXPECT_FALSE(dialog.owned);
    EXPECT_TRUE(dialog.errorIcon);
    EXPECT_EQ(dialog.buttons, 1);

    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.errors, dialog.errorsBefore) << "nothing written after the dialog";
    EXPECT_EQ(run.output, "");
    EXPECT_FALSE(run.window.has_value());

    std::vector<std::string> calls;
    for (const std::string& call : run.calls) calls.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(calls, c.runtimeCalls);

    // The client writes nothing into its folder.
    std::vector<std::string> expectedFiles = {"pelluvia-client.exe"};
    if (c.setup.runtime) expectedFiles.push_back("WebView2Loader.dll");
    if (c.setup.serverAddress) expectedFiles.push_back("server-address.txt");
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(run.installFiles, expectedFiles);
}

const std::string versionQuery = "GetAvailableCoreWebView2BrowserVersionString";
const std::string environmentCall = "CreateCoreWebView2EnvironmentWithOptions";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientFailedStart,
    testing::Values(
        // The address is read first: a runtime that is there is not even asked.
        FailedStart{"MissingFile", {std::nullopt, true, {}}, "", {}, {}},
        FailedStart{"MissingFileAndNoRuntime", {std::nullopt, false, {}}, "", {}, {}},
        FailedStart{"EmptyFile",
                    {" \r\n\t\r\n", true, {}},
                    "Could not read the server address.\n\nserver-address.txt is empty" + reinstallAdvice,
                    {},
                    {}},
        FailedStart{"OnlyASchemeInTheFile",
                    {"https://\r\n", false, {}},
                    "Could not read the server address.\n\nserver-address.txt is empty" + reinstallAdvice,
                    {},
                    {}},
        FailedStart{"NoRuntime", {"192.0.2.10", false, {}}, runtimeMissing, {}, {}},
        // The loader answers "not installed" (file not found) and a failure of the query alike.
        FailedStart{"RuntimeNotInstalled",
                    {"192.0.2.10", true, {"FAKE_WEBVIEW2_VERSION_RESULT=80070002"}},
                    runtimeMissing,
                    {versionQuery},
                    {}},
        FailedStart{"VersionQueryFails",
                    {"192.0.2.10", true, {"FAKE_WEBVIEW2_VERSION_RESULT=80070005"}},
                    runtimeMissing,
                    {versionQuery},
                    {}},
        FailedStart{"EnvironmentFails",
                    {"192.0.2.10", true, {"FAKE_WEBVIEW2_FAIL=environment", "FAKE_WEBVIEW2_FAIL_CODE=80070005"}},
                    noWindow,
                    {versionQuery, environmentCall},
                    {"Creating environment failed with 80070005"}},
        FailedStart{"EnvironmentRefused",
                    {"192.0.2.10", true, {"FAKE_WEBVIEW2_FAIL=start", "FAKE_WEBVIEW2_FAIL_CODE=8007139f"}},
                    noWindow,
                    {versionQuery, environmentCall},
                    {"Result: 8007139f"}}));

}  // namespace
}  // namespace pelluvia::client_test

// The client's window over the fake web-view runtime: the real pelluvia-client.exe runs under
// Wine with an X server, its window is looked at once it has asked for the page, then closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/paths.h"
#include "tests/client/client_harness_win32.h"

namespace pelluvia::client_test {
namespace {

struct AddressForm {
    std::string name;
    std::string file;  // server-address.txt
    std::string url;   // the page the window opens

    friend void PrintTo(const AddressForm& c, std::ostream* out) { *out << c.name; }
};

class ClientWindow : public testing::TestWithParam<AddressForm> {
protected:
    ClientInstall install;
};

TEST_P(ClientWindow, OpensThePageOverPlainHttpAndEndsWithStatusZeroWhenClosed) {
    const ClientRun run = install.run({GetParam().file, true, {}});

    ASSERT_TRUE(run.window.has_value()) << "no window titled \"" << windowTitle << "\" asked for a page; "
                                        << run.dialogs.size() << " dialog(s): "
                                        << (run.dialogs.empty() ? "" : run.dialogs.front().body);
    EXPECT_EQ(run.window->count, 1);
    // 1280 x 800 outside, centred on the 1920 x 1080 screen.
    const RECT& rect = run.window->rect;
    EXPECT_EQ(std::vector<long>({rect.left, rect.top, rect.right, rect.bottom}),
              std::vector<long>({320, 140, 1600, 940}));

    // The browser keeps its data beside the client, shows no developer tools and no context
    // menus, and goes to the server's page once.
    const std::vector<std::string> expectedSetUp = {
        "CreateCoreWebView2EnvironmentWithOptions browserExecutableFolder=(null) userDataFolder=" +
            joinPath({install.dir(), "WebView2"}) + " environmentOptions=(null)",
        "Settings.put_AreDefaultContextMenusEnabled 0",
        "Settings.put_AreDevToolsEnabled 0",
        "WebView.Navigate " + GetParam().url,
    };
    std::vector<std::string> setUp;
    std::copy_if(run.calls.begin(), run.calls.end(), std::back_inserter(setUp), [&](const std::string& call) {
        return std::any_of(expectedSetUp.begin(), expectedSetUp.end(), [&](const std::string& expected) {
            return call.substr(0, call.find(' ')) == expected.substr(0, expected.find(' '));
        });
    });
    EXPECT_EQ(setUp, expectedSetUp);

    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(run.dialogs.empty());
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.output, "");
    // The user-data folder is the runtime's to make; the client itself writes nothing there.
    EXPECT_EQ(run.installFiles,
              (std::vector<std::string>{"WebView2Loader.dll", "pelluvia-client.exe", "server-address.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    AcceptedForms, ClientWindow,
    testing::Values(AddressForm{"Https", "https://192.0.2.10/", "http://192.0.2.10/"},
                    AddressForm{"HostAndPort", "192.0.2.10:8080", "http://192.0.2.10:8080/"},
                    AddressForm{"HttpWithPortAndBlanks", "  http://192.0.2.10:8080/\r\n", "http://192.0.2.10:8080/"},
                    // The scheme is matched as written: an upper-case one is part of the address.
                    AddressForm{"UpperCaseScheme", "HTTP://192.0.2.10", "http://HTTP://192.0.2.10/"},
                    AddressForm{"HostNameWithPath", "\xC3\xA9" "cole-serveur/erp/\n", "http://\xC3\xA9" "cole-serveur/erp/"}));

// Closing the window while its browser is still starting is the user's choice, not a failure.
TEST(ClientWindowClosedEarly, EndsQuietlyWithStatusZero) {
    ClientInstall install;
    ClientSetup setup{"192.0.2.10:8080", true, {"FAKE_WEBVIEW2_FAIL=never"}};
    setup.closeWindowAtOnce = true;
    const ClientRun run = install.run(setup);

    ASSERT_TRUE(run.window.has_value()) << "the window never showed";
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(run.dialogs.empty()) << run.dialogs.front().body;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(std::count_if(run.calls.begin(), run.calls.end(),
                            [](const std::string& call) { return call.rfind("WebView.Navigate", 0) == 0; }),
              0);
}

}  // namespace
}  // namespace pelluvia::client_test

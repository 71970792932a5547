#include <gtest/gtest.h>

#include <regex>

#include "webview/webview.h"
#include "webview/webview_host.h"

namespace pelluvia {
namespace {

TEST(ParseRpcCall, ReadsWellFormedCalls) {
    struct Case {
        std::string text;
        int64_t id;
        std::string method;
        std::string params;
    };
    const Case cases[] = {
        {R"({"id":7,"method":"save","params":[1,"two",{"x":null}]})", 7, "save", R"([1,"two",{"x":null}])"},
        {R"( {"params":[],"method":"","id":0} )", 0, "", "[]"},
        {R"({"id":-12,"method":"m","params":[],"extra":true})", -12, "m", "[]"},
        {R"({"id":9223372036854775807,"method":"m","params":[]})", 9223372036854775807, "m", "[]"},
        {R"({"id":-9223372036854775808,"method":"m","params":[]})", INT64_MIN, "m", "[]"},
    };
    for (const Case& c : cases) {
        const Result<RpcCall> call = parseRpcCall(c.text);
        ASSERT_TRUE(call) << c.text << ": " << call.error().text;
        EXPECT_EQ(call->id, c.id) << c.text;
        EXPECT_EQ(call->method, c.method) << c.text;
        EXPECT_EQ(call->params, c.params) << c.text;
    }
}

TEST(ParseRpcCall, RefusesWhatIsNotACall) {
    struct Case {
        std::string text;
        std::string error;  // the start of the error's text
    };
    const Case cases[] = {
        {"", "[json.exception.parse_error.101] parse error at line 1, column 1"},
        {"not a call", "[json.exception.parse_error.101] parse error at line 1, column 2"},
        {R"({"id":1,"method":"m","params":[]} trailing)", "[json.exception.parse_error.101]"},
        {R"("a JSON text")", "the call is not a JSON object"},
        {R"([1,2])", "the call is not a JSON object"},
        {R"({"method":"m","params":[]})", "the call has no integer \"id\""},
        {R"({"id":"7","method":"m","params":[]})", "the call has no integer \"id\""},
        {R"({"id":7.5,"method":"m","params":[]})", "the call has no integer \"id\""},
        {R"({"id":1.0,"method":"m","params":[]})", "the call has no integer \"id\""},
        {R"({"id":9223372036854775808,"method":"m","params":[]})", "the call has no integer \"id\""},
        {R"({"id":1,"params":[]})", "the call has no text \"method\""},
        {R"({"id":1,"method":3,"params":[]})", "the call has no text \"method\""},
        {R"({"id":1,"method":"m"})", "the call has no list \"params\""},
        {R"({"id":1,"method":"m","params":{}})", "the call has no list \"params\""},
    };
    for (const Case& c : cases) {
        const Result<RpcCall> call = parseRpcCall(c.text);
        ASSERT_FALSE(call) << c.text;
        EXPECT_EQ(call.error().text.substr(0, c.error.size()), c.error) << c.text << " gave " << call.error().text;
    }
}

TEST(RpcAnswerScript, ResolvesTheCallWithNullAndForgetsIt) {
    EXPECT_EQ(rpcAnswerScript(7), "window._rpc[7].resolve(null); window._rpc[7] = undefined");
    EXPECT_EQ(rpcAnswerScript(-12), "window._rpc[-12].resolve(null); window._rpc[-12] = undefined");
    EXPECT_EQ(rpcAnswerScript(1234567890123), "window._rpc[1234567890123].resolve(null); window._rpc[1234567890123] = undefined");
}

TEST(DocumentCreatedScript, GivesPagesTheInvokeCall) {
    EXPECT_EQ(documentCreatedScript, "window.external={invoke:s=>window.chrome.webview.postMessage(s)}");
}

TEST(CentredOrigin, RoundsDownAlsoBelowZero) {
    struct Case {
        int screen;
        unsigned window;
        int origin;
    };
    const Case cases[] = {
        {1920, 1280, 320}, {1080, 800, 140},  // the launcher's window on a full HD screen
        {1280, 1280, 0},   {720, 800, -40},   // on a 1280 x 720 screen
        {1081, 800, 140},  {721, 800, -40},   // odd differences: 140.5 and -39.5 round down
        {1366, 1280, 43},  {600, 800, -100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(centredOrigin(c.screen, c.window), c.origin) << c.screen << " " << c.window;
    }
}

TEST(PlaceCentredWindow, FitsTheWorkAreaAndCentresWhereItFits) {
    struct Case {
        const char* what;
        ScreenRect screen;
        ScreenRect workArea;
        unsigned width;
        unsigned height;
        ScreenRect want;
    };
    const Case cases[] = {
        // The launcher's 1280 x 800 window over common screens, each with a taskbar of 40 at the bottom
        // where the screen has one.
        {"1920x1080", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1280, 800, {320, 140, 1280, 800}},
        {"1366x768", {0, 0, 1366, 768}, {0, 0, 1366, 728}, 1280, 800, {43, 0, 1280, 728}},
        {"1280x720", {0, 0, 1280, 720}, {0, 0, 1280, 680}, 1280, 800, {0, 0, 1280, 680}},
        {"1024x768 without taskbar", {0, 0, 1024, 768}, {0, 0, 1024, 768}, 1280, 800, {0, 0, 1024, 768}},
        // Panels elsewhere: the window starts below a top panel or beside a left taskbar.
        {"1366x768, top panel", {0, 0, 1366, 768}, {0, 27, 1366, 741}, 1280, 800, {43, 27, 1280, 741}},
        {"1280x720, taskbar on top", {0, 0, 1280, 720}, {0, 40, 1280, 680}, 1280, 800, {0, 40, 1280, 680}},
        {"left taskbar, fits", {0, 0, 1920, 1080}, {60, 0, 1860, 1080}, 1280, 800, {320, 140, 1280, 800}},
        // A window that fits but whose centred place would reach under a panel is moved out of it.
        {"tall top panel", {0, 0, 1920, 1080}, {0, 300, 1920, 780}, 1280, 700, {320, 300, 1280, 700}},
        {"tall bottom panel", {0, 0, 1920, 1080}, {0, 0, 1920, 700}, 1280, 650, {320, 50, 1280, 650}},
        {"wide left taskbar", {0, 0, 1920, 1080}, {700, 0, 1220, 1080}, 1200, 800, {700, 140, 1200, 800}},
        // A primary monitor that does not start at the desktop's origin.
        {"offset monitor", {1920, 0, 1366, 768}, {1920, 0, 1366, 728}, 1280, 800, {1963, 0, 1280, 728}},
        // Exactly the work area's size: it fits.
        {"exact fit", {0, 0, 1280, 800}, {0, 0, 1280, 800}, 1280, 800, {0, 0, 1280, 800}},
    };
    for (const Case& c : cases) {
        const ScreenRect got = placeCentredWindow(c.screen, c.workArea, c.width, c.height);
        EXPECT_EQ(got, c.want) << c.what << ": got (" << got.x << ", " << got.y << ") " << got.width << "x"
                               << got.height;
    }
}

TEST(VersionFromLoaderAnswer, KeepsNotInstalledApartFromFailures) {
    struct Case {
        uint32_t hresult;
        std::optional<std::string> version;
        std::string want;  // the version, or "error: " and the message
    };
    const Case cases[] = {
        {0, std::string("120.0.2210.91"), "120.0.2210.91"},
        {0, std::string("121.0.2277.4 beta"), "121.0.2277.4 beta"},
        {0, std::nullopt, ""},
        {0x80070002, std::nullopt, ""},  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
        {0x80040002, std::nullopt, ""},  // any failure whose low 16 bits are 2
        {0x80070003, std::nullopt, "error: GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x80070003"},
        {0x80004005, std::string("ignored"),
         "error: GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x80004005"},
        {0x8007000E, std::nullopt, "error: GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x8007000E"},
        {0x00000002, std::string("1.2.3.4"), "1.2.3.4"},  // a success code is no failure
    };
    for (const Case& c : cases) {
        const Result<std::string> version = versionFromLoaderAnswer(c.hresult, c.version);
        EXPECT_EQ(version ? *version : "error: " + version.error().text, c.want) << std::hex << c.hresult;
    }
}

TEST(IsInstalledVersion, MissingEmptyAndZeroMeanNotInstalled) {
    EXPECT_TRUE(isInstalledVersion("120.0.2210.91"));
    EXPECT_TRUE(isInstalledVersion("0.0.0.1"));
    EXPECT_FALSE(isInstalledVersion(""));
    EXPECT_FALSE(isInstalledVersion("0.0.0.0"));
}

TEST(HostTimePrefix, IsTheLocalDateAndTime) {
    std::tm when{};
    when.tm_year = 2025 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 1;
    when.tm_hour = 14;
    when.tm_min = 5;
    when.tm_sec = 9;
    EXPECT_EQ(hostTimePrefix(when), "2025/03/01 14:05:09 ");
    EXPECT_TRUE(std::regex_match(hostTimePrefix(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << hostTimePrefix();
}

TEST(WriteHostLine, WritesThePrefixedLineToStandardError) {
    testing::internal::CaptureStderr();
    writeHostLine("invalid RPC message: x");
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(written, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} invalid RPC message: x\n)")))
        << written;
}

// The page a window shows while the application cannot be reached: the server's address and the
// whole address named, every character HTML gives a meaning escaped, so that no address can add
// markup or script to the page.
TEST(UnreachablePage, NamesTheAddressEscaped) {
    struct Case {
        std::string url;
        std::string sentence;  // the heading's sentence, as it stands in the HTML
        std::string address;   // the "Address:" line, as it stands in the HTML
    };
    const Case cases[] = {
        {"http://192.168.1.20:8080/", "Pelluvia Server at <b>192.168.1.20:8080</b> cannot be reached right now.",
         "Address: http://192.168.1.20:8080/"},
        {"http://localhost:8080/install/?step=2&lang=fr#top",
         "Pelluvia Server at <b>localhost:8080</b> cannot be reached right now.",
         "Address: http://localhost:8080/install/?step=2&amp;lang=fr#top"},
        {"http://school-server?x=1", "Pelluvia Server at <b>school-server</b> cannot be reached right now.",
         "Address: http://school-server?x=1"},
        {"http://\"'><script>alert(1)</script>:8080/",
         "Pelluvia Server at <b>&quot;&#39;&gt;&lt;script&gt;alert(1)&lt;</b> cannot be reached right now.",
         "Address: http://&quot;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;:8080/"},
        {"server name & co:8080", "Pelluvia Server at <b>server name &amp; co:8080</b> cannot be reached right now.",
         "Address: server name &amp; co:8080"},
    };
    for (const Case& c : cases) {
        const std::string html = unreachablePageHtml(c.url);
        EXPECT_NE(html.find("<h1>" + c.sentence + "</h1>"), std::string::npos) << c.url << "\n" << html;
        EXPECT_NE(html.find("<p>" + c.address + "</p>"), std::string::npos) << c.url << "\n" << html;
        EXPECT_NE(html.find("<title>Pelluvia Server cannot be reached</title>"), std::string::npos) << html;
        EXPECT_NE(html.find("Trying again every 5 seconds\u2026"), std::string::npos) << html;
        EXPECT_EQ(html.find("<script"), std::string::npos) << html;
        EXPECT_EQ(html.find("<meta charset=\"utf-8\">"), html.find("<meta")) << "the page says its encoding first";
    }
}

// While the launcher starts a server again, its window's page says so, escaped; without a note
// the page has no paragraph for it.
TEST(UnreachablePage, ShowsTheLaunchersNote) {
    const std::string url = "http://localhost:8080/";
    const std::string withNote = unreachablePageHtml(url, "Pelluvia Server is starting its web server <again>.");
    EXPECT_NE(withNote.find("</h1>\n<p>Pelluvia Server is starting its web server &lt;again&gt;.</p>\n<p>Trying again"),
              std::string::npos)
        << withNote;
    EXPECT_EQ(unreachablePageHtml(url, ""), unreachablePageHtml(url));
    EXPECT_EQ(unreachablePageHtml(url).find("starting its"), std::string::npos);
    setUnreachableNote("a note");
    EXPECT_EQ(unreachableNote(), "a note");
    setUnreachableNote("");
    EXPECT_EQ(unreachableNote(), "");
}

TEST(UnreachablePage, OnlyAnUnreachableServerCounts) {
    struct Case {
        int status;  // COREWEBVIEW2_WEB_ERROR_STATUS
        bool unreachable;
    };
    const Case cases[] = {
        {0, false},   // UNKNOWN: what the runtime reports when the server sent an error status of its own
        {5, false},   // CERTIFICATE_IS_INVALID
        {6, true},    // SERVER_UNREACHABLE
        {7, true},    // TIMEOUT
        {10, true},   // CONNECTION_RESET
        {12, true},   // CANNOT_CONNECT: refused
        {13, true},   // HOST_NAME_NOT_RESOLVED
        {14, false},  // OPERATION_CANCELED: another navigation took its place
        {15, false},  // REDIRECT_FAILED
        {17, false},  // VALID_AUTHENTICATION_CREDENTIALS_REQUIRED
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isUnreachableWebErrorStatus(c.status), c.unreachable) << c.status;
    }
}

#ifndef _WIN32
// Without a web-view runtime on POSIX the runtime counts as not installed and no window is made.
TEST(WebViewOnPosix, RuntimeIsNotInstalledAndNoWindowIsMade) {
    const Result<std::string> version = webviewRuntimeVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, "");

    testing::internal::CaptureStderr();
    const std::unique_ptr<WebWindow> window = createWebWindow(WebWindowSpec{});
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(window, nullptr);
    EXPECT_TRUE(std::regex_match(written, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)"))) << written;
}
#endif

}  // namespace
}  // namespace pelluvia

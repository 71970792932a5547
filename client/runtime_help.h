// What the client tells a user whose computer lacks the web-view runtime its window needs.
#pragma once

#include <string_view>

namespace pelluvia {

// The dialog body for a missing runtime: on Windows the WebView2 Runtime, on Linux WebKitGTK
// (or a display to show it on).
std::string_view runtimeMissingMessage();

}  // namespace pelluvia

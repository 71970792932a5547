#include "client/runtime_help.h"

namespace pelluvia {

// The version query answers "not installed" both when WebKitGTK is missing and when no display
// can be opened, so the text names both.
std::string_view runtimeMissingMessage() {
    return "This computer is missing WebKitGTK, which Pelluvia needs to display its window, or Pelluvia was "
           "started without a desktop to show it on.\n\n"
           "Fix: install the package \"libwebkit2gtk-4.1-0\" with your system's software manager (or ask whoever "
           "looks after this computer to do it), then start Pelluvia again from the desktop's menu.";
}

}  // namespace pelluvia

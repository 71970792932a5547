/*
 * Supplies the fixed text that main shows in its fatal dialog when the runtime version query fails
 * or gives an empty version, just before the client exits without a window.
 */
#include "client/runtime_help.h"

namespace pelluvia {

std::string_view runtimeMissingMessage() {
    return "This computer is missing the Microsoft Edge WebView2 Runtime, which Pelluvia needs to display its "
           "window.\n\n"
           "This comes preinstalled on virtually all Windows 10/11 computers, so seeing this message usually means "
           "Windows updates have been off for a long time.\n\n"
           "Fix: on a computer with internet access, download and run the \"Evergreen Bootstrapper\" from "
           "Microsoft's WebView2 page (search \"Microsoft Edge WebView2 Runtime download\"), or simply run Windows "
           "Update. Then start Pelluvia again.";
}

}  // namespace pelluvia

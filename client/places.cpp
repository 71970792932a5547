/*
 * Picks the browser data folder by trying candidates in order and returning the first that fits,
 * purely from its arguments and without touching the disk.
 */
#include "client/places.h"

#include "common/paths.h"

namespace pelluvia {

std::string browserDataDirFor(const std::string& installDir, bool installDirIsOwn,
                              const std::optional<std::string>& xdgDataHome, const std::string& home) {
    // Linux paths, whichever platform the rule is tested on.
    constexpr PathStyle style = PathStyle::posix;
    if (installDirIsOwn) return joinPath({installDir, "WebView2"}, style);
    // A relative value falls through to the home rule: "data" is passed over, while "/data" gives
    // "/data/pelluvia-client".
    if (xdgDataHome && xdgDataHome->starts_with("/")) return joinPath({*xdgDataHome, "pelluvia-client"}, style);
    if (home.starts_with("/")) return joinPath({home, ".local", "share", "pelluvia-client"}, style);
    return joinPath({installDir, "WebView2"}, style);
}

}  // namespace pelluvia

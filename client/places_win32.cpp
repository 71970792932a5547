#include "client/places.h"

#include "common/paths.h"

namespace pelluvia {

std::vector<std::string> serverAddressFolders(const std::string& installDir) {
    return {installDir};
}

std::optional<std::string> serverAddressOverride() {
    return std::nullopt;
}

std::string browserDataDir(const std::string& installDir) {
    return joinPath({installDir, "WebView2"});
}

}  // namespace pelluvia

#include "client/server_address.h"

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace pelluvia {

Result<std::string> normaliseServerAddress(std::string_view text) {
    std::string_view address = trimWhiteSpace(text);
    if (address.starts_with("http://")) address.remove_prefix(7);
    if (address.starts_with("https://")) address.remove_prefix(8);
    if (address.ends_with("/")) address.remove_suffix(1);
    if (address.empty()) return std::unexpected(plainError("server-address.txt is empty"));
    return std::string(address);
}

Result<std::string> readServerAddress(const std::string& installDir) {
    Result<std::string> content = readWholeFile(joinPath({installDir, "server-address.txt"}));
    if (!content) return std::unexpected(content.error());
    return normaliseServerAddress(*content);
}

Result<std::string> readServerAddressFrom(const std::vector<std::string>& folders) {
    Result<std::string> address = std::unexpected(plainError("server-address.txt is missing"));
    for (const std::string& folder : folders) {
        address = readServerAddress(folder);
        // An empty file gives a plain error, not a not-found one, so it stops the search here.
        if (address || !isNotFound(address.error())) return address;
    }
    return address;
}

}  // namespace pelluvia

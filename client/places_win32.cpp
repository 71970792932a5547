/*
 * Answers the client's location questions from the install folder alone, so no environment
 * variable or account folder plays a part.
 */
#include "client/places.h"

#include "common/paths.h"

namespace pelluvia {

std::vector<std::string> serverAddressFolders(const std::string& installDir) {
    return {installDir};
}

// With nothing given here, main goes on to read the address file.
std::optional<std::string> serverAddressOverride() {
    return std::nullopt;
}

std::string_view addressAgainAdvice() {
    return "Try reinstalling Pelluvia Client \u2014 re-run PelluviaClient-Setup.exe and enter your school's Pelluvia "
           "Server address again.";
}

std::string browserDataDir(const std::string& installDir) {
    return joinPath({installDir, "WebView2"});
}

}  // namespace pelluvia

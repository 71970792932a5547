#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/places.h"
#include "common/environment.h"

namespace pelluvia {

namespace {

// The user's home folder: HOME, or the account's entry when HOME is unset or empty.
std::string homeFolder() {
    const std::string home = getEnvironmentVariable("HOME").value_or("");
    if (!home.empty()) return home;
    const passwd* account = getpwuid(geteuid());
    return account != nullptr && account->pw_dir != nullptr ? account->pw_dir : "";
}

// True when the folder belongs to the user running the client, who may write to it. A folder
// under /usr never counts, not even for root: that is the system's, and a package's folder
// there would keep one user's cookies after the package has gone.
bool isOwnWritableFolder(const std::string& folder) {
    if (folder.starts_with("/usr/")) return false;
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    return status.st_uid == geteuid() && access(folder.c_str(), W_OK) == 0;
}

}  // namespace

std::vector<std::string> serverAddressFolders(const std::string& installDir) {
    return {installDir, "/etc/pelluvia"};
}

std::optional<std::string> serverAddressOverride() {
    std::optional<std::string> address = getEnvironmentVariable("PELLUVIA_SERVER_ADDRESS");
    if (!address || address->empty()) return std::nullopt;
    return address;
}

std::string browserDataDir(const std::string& installDir) {
    return browserDataDirFor(installDir, isOwnWritableFolder(installDir), getEnvironmentVariable("XDG_DATA_HOME"),
                             homeFolder());
}

std::string_view addressAgainAdvice() {
    return "Try setting it again \u2014 open a terminal, run sudo dpkg-reconfigure pelluvia-client and enter your "
           "school's Pelluvia Server address.";
}

}  // namespace pelluvia

// Where the client finds its server address and keeps its browser data: beside its program,
// as the Windows setup lays it out, or where a Linux package puts them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelluvia {

// The folders that may hold server-address.txt, in the order they are tried: `installDir` first;
// on Linux then /etc/pelluvia, where the package writes the address IT gave.
std::vector<std::string> serverAddressFolders(const std::string& installDir);

// An address given for this start only, ahead of every file: on Linux PELLUVIA_SERVER_ADDRESS
// when it is set and not empty (the server computer's menu entry opens its own server so).
// Never on Windows.
std::optional<std::string> serverAddressOverride();

// What the dialog advises when no server address can be read: enter it again through what
// wrote it, the Windows setup or the Linux package's question.
std::string_view addressAgainAdvice();

// The folder the window keeps its cookies and storage in: `installDir` joined with "WebView2",
// unless that folder is not the user's own to write (on Linux: another account's folder, or one
// under /usr such as the package's /usr/lib/pelluvia-client): then one folder per user, $XDG_DATA_HOME/pelluvia-client (by
// default ~/.local/share/pelluvia-client). Always beside the program on Windows, whose setup
// makes that folder writable.
std::string browserDataDir(const std::string& installDir);

// The rule behind browserDataDir on Linux, over the facts it gathers: whether `installDir` is
// the user's own and writable, $XDG_DATA_HOME (used only when it is an absolute path) and the
// user's home folder. Without a home either, the folder beside the program is all there is.
std::string browserDataDirFor(const std::string& installDir, bool installDirIsOwn,
                              const std::optional<std::string>& xdgDataHome, const std::string& home);

}  // namespace pelluvia

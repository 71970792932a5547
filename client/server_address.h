// Reading where the school's server is from the file the client's installer wrote.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace pelluvia {

// The normalised address from installDir's server-address.txt: white space trimmed, one
// "http://" and then one "https://" prefix and one trailing "/" removed.
Result<std::string> readServerAddress(const std::string& installDir);

// The address from the first of `folders` whose server-address.txt is there. When none has one,
// the error names the file in the last folder; a file that is there but unreadable or empty ends
// the search with its own error.
Result<std::string> readServerAddressFrom(const std::vector<std::string>& folders);

// The same rules over the file's text.
Result<std::string> normaliseServerAddress(std::string_view text);

}  // namespace pelluvia

// Reading where the school's server is from the file the client's installer wrote.
#pragma once

#include <string>

#include "common/error.h"

namespace pelluvia {

// The normalised address from installDir's server-address.txt: white space trimmed, one
// "http://" and then one "https://" prefix and one trailing "/" removed.
Result<std::string> readServerAddress(const std::string& installDir);

// The same rules over the file's text.
Result<std::string> normaliseServerAddress(std::string_view text);

}  // namespace pelluvia

// How the runtime's client programs (mysql, mysqldump, mysqladmin) reach a database server of
// this install. Every backup, restore and test restore builds its client programs' arguments
// here, so how they log in is said in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/process.h"

namespace pelluvia {

// The arguments that reach the server on 127.0.0.1:`port` as the database's administrator.
std::vector<std::string> databaseClientArguments(std::string_view port);

// A start of the client program `program`: `options` first (the option file with the database
// password, which must come first), then the arguments that reach the server at `port`, then
// `arguments`.
ProcessSpec databaseClientSpec(const std::string& program, const std::vector<std::string>& options,
                               std::string_view port, const std::vector<std::string>& arguments);

// A value of the mysql client's batch output (--batch: tab-separated) with its escapes undone:
// \t, \n, \0 and a backslash before any other character.
std::string unescapeBatchValue(std::string_view value);

}  // namespace pelluvia

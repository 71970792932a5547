// Bringing up the private database server.
#pragma once

#include <string>

#include "launcher/layout.h"
#include "launcher/process.h"

namespace pelluvia {

// The text of my.ini, each backslash of the two paths doubled.
std::string iniContent(const LaunchLayout& layout);

// Initialises the data folder on a first run, writes my.ini, starts the server, waits for its
// port and asks for the application database. Ends the start through `fatal` on failure.
ChildProcess startDatabase(const LaunchLayout& layout, bool firstRun);

}  // namespace pelluvia

// The diagnostic lines of a program's desktop parts (the web-view window host, the main-thread
// start-up) on standard error, each prefixed with the local time.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace pelluvia {

// "YYYY/MM/DD HH:MM:SS " for the local time `when`.
std::string hostTimePrefix(const std::tm& when);

// The same for the local time now.
std::string hostTimePrefix();

// Writes hostTimePrefix() + message + "\n" to standard error in one write.
void writeHostLine(std::string_view message);

// Writes UTF-8 text to standard error: as UTF-16 to a console, else the bytes unchanged (no
// line-end translation). Failures are ignored.
void writeToStandardError(std::string_view text);

}  // namespace pelluvia

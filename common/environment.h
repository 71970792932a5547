// Reading this process's environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelluvia {

// The value of a variable, or nothing when it is unset (an empty value is a value).
// Names are matched as the system matches them: without case on Windows.
std::optional<std::string> getEnvironmentVariable(std::string_view name);

// Every entry "NAME=value" of this process's environment, in the system's order; on Windows
// this includes the "=C:=..." entries that hold the per-drive current folders.
std::vector<std::string> environmentEntries();

// This computer's name (gethostname on POSIX, GetComputerNameW on Windows); "" when the system
// does not say.
std::string computerName();

}  // namespace pelluvia

// Running the real launcher against a temporary install folder and a temporary data folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "launcher/layout.h"
#include "tests/support/support.h"

namespace pelluvia::e2e {

// A temporary install folder whose path holds a blank, with the launcher in it and, unless
// asked otherwise, the stand-in under the name of every program the launcher starts.
class Install {
public:
    explicit Install(bool withRuntime = true);

    const std::string& dir() const { return dir_; }
    const std::string& launcher() const { return launcher_; }
    // The ProgramData the launcher gets by default, and what it derives from it.
    const std::string& programData() const { return programData_; }
    const LaunchLayout& layout() const { return layout_; }
    std::string temp(std::string_view name) const { return temp_ / name; }

private:
    test::TempDir temp_;
    std::string dir_;
    std::string launcher_;
    std::string programData_;
    LaunchLayout layout_;
};

struct LaunchOptions {
    // ProgramData for this run: the install's own by default, unset when nothing.
    std::optional<std::optional<std::string>> programData;
    // Stand-in steps per program name ("mysqld", "php", ...), see tests/stand-ins/stand_in.h.
    std::map<std::string, std::string> behaviour;
    // Further variables for the launcher's environment.
    std::vector<std::pair<std::string, std::string>> environment;
};

struct LaunchResult {
    std::string output;  // standard output and standard error, in order
    uint32_t exitCode = 0;
    MaybeError startError;
};

// The stand-in variable that chooses the steps of the program `name` (mysqld -> PELLUVIA_STAND_IN_MYSQLD).
std::string behaviourVariable(std::string_view name);

// Runs the launcher to its end and gives what it printed and its exit status.
LaunchResult runLauncher(const Install& install, const LaunchOptions& options = {});

// Applies the options to this process's environment, which the launcher inherits.
void applyEnvironment(const Install& install, const LaunchOptions& options);

// The lines of a text, without their line feeds.
std::vector<std::string> lines(std::string_view text);

// A log's lines with the "[YYYY-MM-DD HH:MM:SS] " prefix removed from each entry's first line;
// fails the test when an entry's time does not have that layout.
std::vector<std::string> logMessages(std::string_view logText);

}  // namespace pelluvia::e2e

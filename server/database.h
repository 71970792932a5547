// Bringing up the private database server.
#pragma once

#include <optional>
#include <string>

#include "common/files.h"
#include "server/layout.h"
#include "server/process.h"

namespace pelluvia {

// A server the launcher started, with the log file that receives its output (none when that
// file could not be opened). Both are held until the launcher ends.
struct RunningServer {
    ChildProcess process;
    std::optional<File> outputFile;
};

// The text of my.ini, each backslash of the two paths doubled.
std::string iniContent(const LaunchLayout& layout);

// The same for a server of this install on `dataDir`, answering on 127.0.0.1:`port`, reading
// and writing files only in `filesDir`.
std::string iniContentFor(const LaunchLayout& layout, const std::string& dataDir, std::string_view port,
                          const std::string& filesDir);

// Creates `dataDir` and the database's system tables in it with the install tool; the tool's
// output goes to `output`, and an error says it failed.
MaybeError createDatabaseFolder(const LaunchLayout& layout, const std::string& dataDir, std::string& output);

// Initialises the data folder on a first run, writes my.ini, starts the server, waits for its
// port and asks for the application database. Ends the start through `fatal` on failure.
RunningServer startDatabase(const LaunchLayout& layout, bool firstRun);

// Opens a server's output log for appending, after setting it aside when it has grown over its
// limit (rotateLog); a failure leaves the server without one.
std::optional<File> openServerLog(const std::string& path);

}  // namespace pelluvia

// A database server of this install that a backup command starts for itself, while the
// launcher's server is not running: a restore and a backup on the school's data folder, a test
// restore on a throwaway one. It answers on a loopback port of its own, never 33069, so that
// nothing else (a web server an earlier run left behind, say) reaches it meanwhile.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "server/layout.h"
#include "server/process.h"

namespace pelluvia {

class PrivateDatabase {
public:
    // Called under the backup lock. Stops first what a killed backup command left running
    // (stopPrivateLeftovers). Writes `iniPath` for `dataDir` (files read and written only in
    // `filesDir`, created here) and starts the server with it, its output appended to `logPath`;
    // waits up to 60 s for its answer. A port another program takes first is passed over for the
    // next. The error names the log. `clientOptions` come first in the arguments of the tool that stops it (the option
    // file with the folder's database password).
    static Result<PrivateDatabase> start(const LaunchLayout& layout, const std::string& dataDir,
                                         const std::string& filesDir, const std::string& iniPath,
                                         const std::string& logPath, const std::vector<std::string>& clientOptions);

    PrivateDatabase(PrivateDatabase&&) noexcept;
    PrivateDatabase& operator=(PrivateDatabase&&) noexcept;
    // Kills a server that was not stopped.
    ~PrivateDatabase();

    // Its port, as text, and its process.
    const std::string& port() const;
    const ChildProcess& process() const;

    // Asks the server to stop with the administration tool and waits up to 5 minutes for its end
    // (a large table's pages go to disk first). A server that did not stop so is killed, and
    // that is an error: its last writes may be missing from its files.
    MaybeError stop();

private:
    struct Running;
    explicit PrivateDatabase(std::unique_ptr<Running> running);
    std::unique_ptr<Running> running_;
};

// The ports a private server tries, in order: `count` ports from 40000 to 59999, starting at one
// that follows from `seed`. 33069 is never among them.
std::vector<uint16_t> privatePortCandidates(uint64_t seed, size_t count);

}  // namespace pelluvia

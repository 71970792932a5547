#include "server/private_database.h"

#include <chrono>
#include <random>

#include "common/files.h"
#include "common/text.h"
#include "server/database.h"
#include "server/db_client.h"
#include "server/leftovers.h"
#include "server/port_probe.h"

namespace pelluvia {

namespace {

constexpr uint32_t administrationToolLimitMs = 30'000;
constexpr uint32_t orderlyStopLimitMs = 5 * 60'000;
constexpr size_t portsToTry = 20;

}  // namespace

struct PrivateDatabase::Running {
    std::string port;
    std::string mysqladminPath;
    std::vector<std::string> clientOptions;
    ChildProcess process;
    File output;
    bool ended = false;
};

std::vector<uint16_t> privatePortCandidates(uint64_t seed, size_t count) {
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < count; ++i) ports.push_back(static_cast<uint16_t>(40000 + (seed + i * 7919) % 20000));
    return ports;
}

Result<PrivateDatabase> PrivateDatabase::start(const LaunchLayout& layout, const std::string& dataDir,
                                               const std::string& filesDir, const std::string& iniPath,
                                               const std::string& logPath,
                                               const std::vector<std::string>& clientOptions) {
    // Every private server runs under the backup lock that the caller holds: one still running
    // now was left by a backup command that was killed, and may hold the very files this one needs.
    stopPrivateLeftovers(layout);
    if (MaybeError error = createDirectories(filesDir)) return std::unexpected(*error);
    Result<File> output = openForAppend(logPath);
    if (!output) return std::unexpected(output.error());
    for (const uint16_t candidate : privatePortCandidates(std::random_device()(), portsToTry)) {
        const std::string port = std::to_string(candidate);
        const std::string address = std::string(LaunchLayout::dbHost) + ":" + port;
        if (connectOnce(address)) continue;  // another program's
        if (MaybeError error = writeWholeFile(iniPath, iniContentFor(layout, dataDir, port, filesDir))) {
            return std::unexpected(*error);
        }
        ProcessSpec server;
        server.program = layout.mysqldPath;
        server.arguments = {"--defaults-file=" + iniPath};
        server.outputFile = &*output;
        Result<ChildProcess> process = startProcess(server);
        if (!process) return std::unexpected(process.error());
        const auto runs = [&process] { return !hasEnded(*process); };
        // Only an answer from our own server's socket counts: another program (another
        // account's, say) that took the port first would be handed the password.
        if (waitForPort(address, std::chrono::seconds(60), runs) && runs() &&
            serverListensOn(*process, candidate)) {
            auto running = std::make_unique<Running>(Running{port, layout.mysqladminPath, clientOptions, std::move(*process),
                                                             std::move(*output)});
            return PrivateDatabase(std::move(running));
        }
        const bool ended = !runs();
        const bool answeredForAnother = !ended && connectOnce(address);
        (void)killProcess(&*process);
        (void)waitForExit(*process, 10'000);
        // A server that ended at once, or whose port another program answers, may have lost its
        // port to that program: the next one. One that never answered has another fault.
        if (!ended && !answeredForAnother) break;
    }
    return std::unexpected(plainError(
        format("the database server on %s did not start within 60 seconds; see %s", dataDir, logPath)));
}

PrivateDatabase::PrivateDatabase(std::unique_ptr<Running> running) : running_(std::move(running)) {}
PrivateDatabase::PrivateDatabase(PrivateDatabase&&) noexcept = default;
PrivateDatabase& PrivateDatabase::operator=(PrivateDatabase&&) noexcept = default;

PrivateDatabase::~PrivateDatabase() {
    if (!running_ || running_->ended) return;
    (void)killProcess(&running_->process);
    (void)waitForExit(running_->process, 10'000);
}

const std::string& PrivateDatabase::port() const {
    return running_->port;
}

const ChildProcess& PrivateDatabase::process() const {
    return running_->process;
}

MaybeError PrivateDatabase::stop() {
    if (running_->ended) return std::nullopt;
    const MaybeError asked = runProcessWithin(
        databaseClientSpec(running_->mysqladminPath, running_->clientOptions, running_->port, {"shutdown"}), administrationToolLimitMs);
    const std::optional<uint32_t> exitCode =
        asked ? std::nullopt : waitForExit(running_->process, orderlyStopLimitMs);
    running_->ended = true;
    if (exitCode == 0u) return std::nullopt;
    (void)killProcess(&running_->process);
    (void)waitForExit(running_->process, 10'000);
    if (asked) return plainError(format("the database server did not take the request to stop: %v", *asked));
    return plainError("the database server did not stop in order, and was ended");
}

}  // namespace pelluvia

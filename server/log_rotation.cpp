#include "server/log_rotation.h"

#include <map>
#include <thread>

#include "common/files.h"
#include "common/folders.h"
#include "server/log.h"
#include "server/shutdown.h"

namespace pelluvia {

namespace {

constexpr int keptLogs = 3;

std::string numbered(const std::string& path, int number) {
    return number == 0 ? path : path + "." + std::to_string(number);
}

// Moves the set-aside logs from `lowest` on one number up, the newest last.
MaybeError moveSetAsideLogs(const std::string& path, int lowest) {
    for (int number = keptLogs - 1; number >= lowest; --number) {
        const std::string from = numbered(path, number);
        if (number > 0 && !fileSize(from)) continue;  // no such older log yet
        if (MaybeError error = renameFile(from, numbered(path, number + 1))) return error;
    }
    return std::nullopt;
}

// Copies the file's bytes to `to` up to the end it has when the copy reaches it.
MaybeError copyToTheEnd(const std::string& from, const std::string& to) {
    Result<File> source = openForReading(from);
    if (!source) return source.error();
    Result<File> copy = createForWriting(to);
    if (!copy) return copy.error();
    std::string buffer(1024 * 1024, '\0');
    for (;;) {
        const Result<size_t> got = source->read(buffer.data(), buffer.size());
        if (!got) return got.error();
        if (*got == 0) return std::nullopt;
        if (MaybeError error = copy->writeAll(std::string_view(buffer.data(), *got))) return error;
    }
}

}  // namespace

MaybeError rotateLog(const std::string& path, uint64_t limit) {
    const Result<uint64_t> size = fileSize(path);
    if (!size || *size <= limit) return std::nullopt;
    return moveSetAsideLogs(path, 0);
}

MaybeError rotateOpenLog(const std::string& path, uint64_t limit) {
    const Result<uint64_t> size = fileSize(path);
    if (!size || *size <= limit) return std::nullopt;
    if (MaybeError error = moveSetAsideLogs(path, 1)) return error;
    const std::string setAside = numbered(path, 1);
    if (MaybeError error = copyToTheEnd(path, setAside)) {
        (void)removeFile(setAside);
        return error;
    }
    return emptyFile(path);
}

namespace {

void startLogWatch(std::vector<std::string> paths) {
    try {
        std::thread([paths = std::move(paths)] {
            std::map<std::string, bool> failing;
            for (;;) {
                std::this_thread::sleep_for(serverLogCheckInterval);
                for (const std::string& path : paths) {
                    const MaybeError error = rotateOpenLog(path);
                    if (error && !failing[path]) logf("warning: could not set the full log aside: %v", *error);
                    failing[path] = error.has_value();
                }
            }
        }).detach();
    } catch (...) {
        // Without a thread the logs are set aside at the next start only, as before.
    }
}

}  // namespace

void keepServerLogsBounded(std::vector<std::string> paths) {
    // The stop signals are the handler thread's alone: held back from this thread, they wait for
    // it instead of ending the launcher without a stop.
    withStopSignalsHeldFromNewThreads([&paths] { startLogWatch(std::move(paths)); });
}

}  // namespace pelluvia

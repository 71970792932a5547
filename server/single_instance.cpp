#include "server/single_instance.h"

#include "common/text.h"
#include "server/console.h"
#include "server/log.h"
#include "server/shutdown.h"

namespace pelluvia {

void endIfAlreadyRunning(const std::string& dataRoot) {
    const Result<bool> claimed = claimDataFolder(dataRoot);
    if (!claimed) {
        logf("warning: could not check whether Pelluvia Server already runs: %v", claimed.error());
        return;
    }
    if (*claimed) return;
    // The running launcher may be in the middle of its stop: then its window has closed already.
    // A restore holds the data folder as a launcher does, with no window to show.
    const std::string_view line = isRestoring(dataRoot) ? restoringLine
                                  : isStopping(dataRoot) ? stoppingLine
                                                         : alreadyRunningLine;
    logf("%s", line);
    printLine(line);
    showRunningLauncher();
    endProcess(0);
}

void markStopping(const std::string& dataRoot) {
    (void)holdStoppingMark(dataRoot);
}

std::string instanceMutexName(std::string_view folderKey, std::string_view suffix) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : folderKey) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    std::string digits = hexDigits(hash, false);
    return "Global\\PelluviaServer-" + std::string(16 - digits.size(), '0') + digits + std::string(suffix);
}

}  // namespace pelluvia

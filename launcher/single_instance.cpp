/*
 * Ends a second launcher for the same data folder, and derives from the folder's path the mutex
 * name that Windows launchers share.
 */
#include "launcher/single_instance.h"

#include "common/text.h"
#include "launcher/console.h"
#include "launcher/log.h"
#include "launcher/shutdown.h"

namespace pelluvia {

void endIfAlreadyRunning(const std::string& dataRoot) {
    const Result<bool> claimed = claimDataFolder(dataRoot);
    if (!claimed) {
        logf("warning: could not check whether Pelluvia Server already runs: %v", claimed.error());
        return;
    }
    if (*claimed) return;
    logf("%s", alreadyRunningLine);
    printLine(alreadyRunningLine);
    showRunningLauncher();
    endProcess(0);
}

std::string instanceMutexName(std::string_view dataRoot) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : dataRoot) {
        const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        // Without the cast, where char is signed, a UTF-8 byte such as 0xC3 would sign-extend and
        // flip the upper 56 bits too.
        hash ^= static_cast<unsigned char>(folded);
        hash *= 0x100000001b3ull;
    }
    // A 14-digit result gets two zeros in front.
    std::string digits = hexDigits(hash, false);
    return "Global\\PelluviaServer-" + std::string(16 - digits.size(), '0') + digits;
}

}  // namespace pelluvia

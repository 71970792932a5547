#include <thread>

#include "backup/automatic.h"

namespace pelluvia {

// Console events reach only the handler's own thread on Windows: nothing to hold back here.
void startBackupThread(std::function<void()> run) {
    std::thread(std::move(run)).detach();
}

}  // namespace pelluvia

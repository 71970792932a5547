#include <pthread.h>
#include <signal.h>

#include <thread>

#include "backup/automatic.h"

namespace pelluvia {

// The new thread starts with every signal blocked (a thread inherits its creator's mask), so a
// stop signal never lands on it and ends the launcher without the stop sequence: the launcher's
// own signal thread takes them. The caller's mask is put back right after.
void startBackupThread(std::function<void()> run) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread(std::move(run)).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace pelluvia

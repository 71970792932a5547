#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "server/shutdown.h"

namespace pelluvia {

namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

void holdStopSignals() {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void withStopSignalsHeldFromNewThreads(const std::function<void()>& work) {
    const sigset_t signals = stopSignals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &signals, &before);
    work();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void setupCtrlHandler(std::function<void()> onStop) {
    try {
        // The three signals are blocked in this thread (and in every thread started after it) and
        // received by one thread of their own, which runs the stop sequence outside of any signal
        // handler. Children get a clean signal mask from the process runner.
        const sigset_t signals = stopSignals();
        if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
        std::thread([signals, onStop = std::move(onStop)] {
            int received = 0;
            while (sigwait(&signals, &received) != 0) {
            }
            onStop();
            endProcess(0);
        }).detach();
    } catch (...) {
        // Without a handler a signal ends the launcher the system's way.
    }
}

void endProcess(int status) {
    _exit(status);
}

}  // namespace pelluvia

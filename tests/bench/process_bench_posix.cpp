/*
 * Baseline start and pipe read built on posix_spawn alone, against which the runner's added cost
 * is measured. The child gets no arguments; what it should do reaches it through environ, so
 * setVariable has to run before the start it is meant for.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/bench/process_bench.h"

extern char** environ;

namespace pelluvia::bench {

void bareStartAndWait(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
    waitpid(pid, nullptr, 0);
}

uint64_t bareReadAll(const std::string& program, char* target, size_t capacity) {
    int ends[2];
    // Close-on-exec drops both original ends in the child, while the copies that dup2 puts on 1
    // and 2 stay open.
    if (pipe2(ends, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // While this process holds a write end, read would block instead of reporting the end of the
    // pipe.
    close(ends[1]);
    static char buffer[1 << 20];
    uint64_t total = 0;
    for (;;) {
        char* into = target ? target + total : buffer;
        const size_t room = target ? capacity - total : sizeof buffer;
        const ssize_t got = room == 0 ? 0 : read(ends[0], into, room);
        if (got <= 0) break;
        total += static_cast<uint64_t>(got);
    }
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    return total;
}

void setVariable(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace pelluvia::bench

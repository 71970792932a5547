// The bare system calls the process runner is measured against.
#pragma once

#include <cstdint>
#include <string>

namespace pelluvia::bench {

// Starts the program without arguments, handles or settings of any kind, waits for its end and
// lets it go: CreateProcessW and WaitForSingleObject, or posix_spawn and waitpid.
void bareStartAndWait(const std::string& program);

// Starts the program with standard output and standard error on one pipe and reads the pipe to
// its end; gives the number of bytes read. Without a target it reads into one fixed buffer again
// and again, as cat does; with one it reads into the target, one byte after the other, up to
// `capacity`.
uint64_t bareReadAll(const std::string& program, char* target = nullptr, size_t capacity = 0);

// Sets a variable of this process's environment, which the children then inherit.
void setVariable(const std::string& name, const std::string& value);

}  // namespace pelluvia::bench

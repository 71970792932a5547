// Preparing the main thread before a program's work begins.
#pragma once

namespace pelluvia {

// On Windows: restricts the search for libraries loaded by name to the program's folder and
// the system's (never the current folder or PATH), then initialises COM on the calling (main)
// thread as a single-threaded apartment, where the web-view window and the error dialog live. On
// failure it writes "Warning: CoInitializeEx call failed: E=%08x" with the time prefix to
// standard error and goes on. Nothing to do on POSIX.
void initMainThread();

}  // namespace pelluvia

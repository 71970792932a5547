// Preparing the main thread on Windows: the web-view window and the error dialog live on it, and
// both need COM in a single-threaded apartment. main() runs on the process's first thread, which
// stays the same system thread for the life of the process, so nothing has to bind it.
#include "desktop/startup.h"

#include <windows.h>
#include <objbase.h>

#include "common/text.h"
#include "desktop/host_line.h"

namespace pelluvia {

void initMainThread() {
    // Libraries loaded by name come from the program's folder and the system's only: the current
    // folder and PATH, where anyone may put a library, are left out of the search.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);

    const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE (already initialised on this thread) is no failure.
    if (FAILED(result)) {
        writeHostLine(format("Warning: CoInitializeEx call failed: E=%08x", static_cast<uint32_t>(result)));
    }
}

}  // namespace pelluvia

// pelluvia-launcher: brings up the school's database server and web server from the folders
// beside this executable, shows the application, and stops both servers when it is told to.
#include <string>

#include "common/environment.h"
#include "common/files.h"
#include "launcher/layout.h"
#include "launcher/log.h"

using namespace pelluvia;

int main() {
    // 1. Find the executable.
    Result<std::string> exePath = executablePath();
    must("find my own install location", exePath ? MaybeError() : MaybeError(exePath.error()));

    // 2.-4. and 8. Derive every folder, file and program path from the executable's folder and
    // ProgramData.
    const LaunchLayout layout = deriveLayout(*exePath, getEnvironmentVariable("ProgramData"));

    // 5. Create the logs folder, and with it the data folder.
    mustWritable("create its data folder", layout.dataRoot, createDirectories(layout.logsDir));

    // 6. Open the launcher log; without it the run goes on silently.
    openLog(layout.launcherLog);

    // 7. Mark the start of this run in the log.
    logf(std::string(40, '='));
    logf("Pelluvia Server starting. Install dir: %s", layout.installDir);

    // 9. A first run is one that finds no database system folder yet.
    const bool firstRun = isFirstRun(layout);
    (void)firstRun;

    return 0;
}

// Whether the launcher runs as a system service.
#pragma once

namespace pelluvia {

// True when the system's service manager started the launcher (systemd sets INVOCATION_ID for
// every unit it runs); always false on Windows.
bool runsUnderServiceManager();

}  // namespace pelluvia

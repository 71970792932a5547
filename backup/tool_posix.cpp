#include "backup/tool.h"

namespace pelluvia {

std::vector<std::string> commandArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// On Linux the server is the system service that the package installs.
}  // namespace pelluvia

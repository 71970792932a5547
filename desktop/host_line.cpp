// The time prefix and the line of a desktop diagnostic, the same on every platform.
#include "desktop/host_line.h"

namespace pelluvia {

std::string hostTimePrefix(const std::tm& when) {
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &when);
    return std::string(text, length);
}

void writeHostLine(std::string_view message) {
    writeToStandardError(hostTimePrefix() + std::string(message) + "\n");
}

}  // namespace pelluvia

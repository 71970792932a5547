/*
 * Builds the xdg-open command that takes the URL as its one argument.
 */
#include "launcher/app_window.h"

namespace pelluvia {

ProcessSpec browserCommand(const std::string& url) {
    ProcessSpec spec;
    spec.program = "xdg-open";
    spec.arguments = {url};
    return spec;
}

}  // namespace pelluvia

#include "launcher/app_window.h"

namespace pelluvia {

// The empty argument stands where "start" takes a window title, so the URL is what it opens.
ProcessSpec browserCommand(const std::string& url) {
    ProcessSpec spec;
    spec.program = "cmd";
    spec.arguments = {"/c", "start", "", url};
    return spec;
}

}  // namespace pelluvia

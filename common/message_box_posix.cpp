#include "common/message_box.h"

namespace pelluvia {

// There is no desktop dialog to show on POSIX; the launcher has already printed and logged the
// message by the time it gets here.
void messageBox(std::string_view, std::string_view) {}

}  // namespace pelluvia

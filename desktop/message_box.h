// The system-modal error dialog both programs show before they end after a failed start.
#pragma once

#include <string_view>

namespace pelluvia {

// Shows an error dialog with one OK button and waits until it is dismissed. Returns at once,
// without a dialog, when a text holds a NUL or the dialog cannot be shown; never reports a
// failure. On Linux it is a GTK dialog; without GTK or a display there is no dialog and it
// returns at once.
void messageBox(std::string_view title, std::string_view body);

}  // namespace pelluvia

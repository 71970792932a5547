// The error dialog on Linux: a GTK message dialog when GTK can be loaded and a display opened,
// and nothing otherwise (a headless server; the launcher has printed and logged the message by
// the time it gets here).
#include "desktop/message_box.h"

#include "common/text.h"
#include "desktop/gtk_library_posix.h"

namespace pelluvia {

void messageBox(std::string_view title, std::string_view body) {
    try {
        // A text holding a NUL cannot be handed to the dialog whole, so it is not shown at all.
        if (title.find('\0') != std::string_view::npos || body.find('\0') != std::string_view::npos) return;
        const Result<const gtk::GtkEntries*> entries = gtk::gtkWithDisplay();
        if (!entries) return;
        const gtk::GtkEntries& g = **entries;
        // GTK takes UTF-8 only: invalid bytes become U+FFFD, as on Windows.
        const std::string validTitle = utf16ToUtf8(utf8ToUtf16(title));
        const std::string validBody = utf16ToUtf8(utf8ToUtf16(body));

        // Modal, above every other window, with the error icon and one OK button.
        gtk::GtkWidget* dialog = g.procGtkMessageDialogNew(nullptr, gtk::GTK_DIALOG_MODAL, gtk::GTK_MESSAGE_ERROR,
                                                           gtk::GTK_BUTTONS_OK, "%s", validBody.c_str());
        g.procGtkWindowSetTitle(dialog, validTitle.c_str());
        // GTK 3 no longer draws the message type's icon by itself.
        gtk::GtkWidget* icon = g.procGtkImageNewFromIconName("dialog-error", gtk::GTK_ICON_SIZE_DIALOG);
        g.procGtkWidgetShow(icon);
        g.procGtkMessageDialogSetImage(dialog, icon);
        g.procGtkWindowSetKeepAbove(dialog, 1);
        g.procGtkWindowSetPosition(dialog, gtk::GTK_WIN_POS_CENTER);
        g.procGtkDialogRun(dialog);
        g.procGtkWidgetDestroy(dialog);
        // Lets the display take the dialog away before the program goes on to end.
        while (g.procGtkEventsPending()) g.procGtkMainIteration();
    } catch (...) {
        // The dialog is the last thing a failing program does; nothing may stop it from exiting.
    }
}

}  // namespace pelluvia

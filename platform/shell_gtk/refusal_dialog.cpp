/*
 * Puts up one modal error box without a running main loop and reports whether a display could be
 * opened.
 */
#include "platform/shell_gtk/refusal_dialog.hpp"

#include <gtk/gtk.h>

namespace platform::shell {

bool show_refusal_dialog(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying leaves events queued, and no main loop follows to handle them, so they are drained
  // here for the window to vanish.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace platform::shell

/*
 * Shows a modal GTK error box and blocks until it is closed. False means that no display could be
 * opened and nothing was shown.
 */
#include "runtime/startup_dialog.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace tavio::runtime {

bool presentStartupDialog(const std::string& caption, const std::string& text) {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // The "%s" format keeps percent signs in text literal.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Pending events are run after this so that the box leaves the screen before the function
  // returns.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace tavio::runtime

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/dialog.h"

namespace velmor::platform {
namespace {

void write_to_stderr(const ErrorBox& box) {
  std::string text = box.title + "\n\n" + box.body + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct Timer {
  GtkWidget* dialog = nullptr;
  guint id = 0;
};

gboolean close_dialog(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  timer->id = 0;
  gtk_dialog_response(GTK_DIALOG(timer->dialog), GTK_RESPONSE_CLOSE);
  return G_SOURCE_REMOVE;
}

// A logout or a shutdown asks the program to end with these while a box may be waiting for the
// user, who is gone: the box closes, and whoever showed it goes on to the end.
gboolean close_on_signal(gpointer data) {
  gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_CLOSE);
  return G_SOURCE_CONTINUE;
}

void show(const ErrorBox& box, std::chrono::milliseconds close_after) {
  // Works whether or not GTK was set up already; fails only without a display.
  if (!gtk_init_check(nullptr, nullptr)) {
    write_to_stderr(box);
    return;
  }
  // Children take the default direction, not their parent's, so the whole box is switched.
  const GtkTextDirection before = gtk_widget_get_default_direction();
  gtk_widget_set_default_direction(box.right_to_left ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);

  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", box.body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
  if (box.right_to_left) {
    // The message label of the box, aligned to the right as the reading order asks.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* child = children; child != nullptr; child = child->next) {
      if (GTK_IS_LABEL(child->data)) gtk_label_set_xalign(GTK_LABEL(child->data), 1.0F);
    }
    g_list_free(children);
  }
  Timer timer{dialog, 0};
  if (close_after.count() > 0)
    timer.id = g_timeout_add(static_cast<guint>(close_after.count()), close_dialog, &timer);
  guint on_signals[3] = {};
  int at = 0;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    on_signals[at++] = g_unix_signal_add(signal, close_on_signal, dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  for (guint id : on_signals) g_source_remove(id);
  if (timer.id != 0) g_source_remove(timer.id);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  gtk_widget_set_default_direction(before);
}

}  // namespace

void show_error_box(const ErrorBox& box) { show(box, std::chrono::milliseconds(0)); }

void show_error_box_for(const ErrorBox& box, std::chrono::milliseconds close_after) {
  show(box, close_after);
}

}  // namespace velmor::platform

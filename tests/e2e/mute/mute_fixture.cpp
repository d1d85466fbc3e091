// A stand-in for a meeting app's call window: one push button per argument. An argument "A=B" is
// labelled A and relabelled B on SIGUSR1. Writes "shown" to fd 3 once the window is mapped and
// "relabelled" after each relabelling, so the scenario never has to guess.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<GtkWidget*, std::string>> relabels;

void tell(const char* line) {
  std::string text = std::string(line) + "\n";
  [[maybe_unused]] auto written = write(3, text.data(), text.size());
}

gboolean on_usr1(gpointer) {
  for (auto& [button, label] : relabels) gtk_button_set_label(GTK_BUTTON(button), label.c_str());
  tell("relabelled");
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Weekly sync | Meeting");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_container_add(GTK_CONTAINER(window), box);
  for (int i = 1; i < argc; ++i) {
    std::string label = argv[i];
    std::string next;
    if (auto eq = label.find('='); eq != std::string::npos) {
      next = label.substr(eq + 1);
      label.resize(eq);
    }
    GtkWidget* button = gtk_button_new_with_label(label.c_str());
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    if (!next.empty()) relabels.emplace_back(button, next);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     tell("shown");
                     return FALSE;
                   }),
                   nullptr);
  g_unix_signal_add(SIGUSR1, on_usr1, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

#pragma once
// Events to the pages of the windows, as data for one fixed function of their bridge.
#include <optional>
#include <string>

#include "platform/linux/gtk_windows.h"

namespace velmor::platform::gtk {

// A hidden window's page only keeps the latest snapshot, so that is all it is given: the one sent
// last, this often, and at once when the window shows or another event comes for it (which then
// finds the page as up to date as it would have been). Delivered one by one, the recording's
// snapshot of every second woke the web content process six times over, for six pages that draw
// nothing.
inline constexpr guint kHiddenSnapshotsEverySeconds = 10;
inline constexpr std::string_view kGatheredEvent = "snapshot";

// On the main thread, like the windows it delivers to.
class PageDelivery {
 public:
  explicit PageDelivery(Windows& windows) : windows_(windows) {}
  ~PageDelivery();
  PageDelivery(const PageDelivery&) = delete;
  PageDelivery& operator=(const PageDelivery&) = delete;

  // Hands `event` (its JSON in `payload`) to the loaded page of every window, or of `label`'s only.
  void send(const std::optional<std::string>& label, const std::string& event, const std::string& payload);

  // Gives the page the snapshot held for it, if any.
  static void deliver_held(Window& w);

  // Before the window maps, so that its page has the latest state when it draws its first frame.
  static void on_show(GtkWidget* widget, gpointer);

 private:
  static void dispatch(Window& w, const std::string& event, const std::string& payload);
  void deliver_held_later();
  static gboolean on_held_delivery(gpointer data);

  Windows& windows_;
  guint held_delivery_ = 0;  // the timer that delivers the hidden windows' snapshots
};

}  // namespace velmor::platform::gtk

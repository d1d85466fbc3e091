#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/window_list.h"

namespace velmor::platform {

// The window list of an X11 display: the window manager's stacking list
// (_NET_CLIENT_LIST_STACKING) where one runs, else the root's mapped children; owners by
// _NET_WM_PID, titles by _NET_WM_NAME, else WM_NAME. Speaks xcb, whose errors come back with
// each request: a window that closes while it is read is simply skipped, and no process-wide
// error handler is touched. One connection, opened when first needed and again after it broke.
//
// Detection asks every two seconds about a desktop that mostly stands still, so the list, the
// owners and the titles read are kept, and the server is asked to tell of every change to them
// (property and structure notices on the roots and the listed windows) before they are read. A
// poll reads the notices that came and asks again only for what they made unknown; titles are
// read only for windows of the processes asked about.
class X11WindowList final : public WindowList {
 public:
  // No name: the display of $DISPLAY.
  explicit X11WindowList(std::optional<std::string> display = std::nullopt);
  ~X11WindowList() override;

  std::vector<TopWindow> top_windows(const std::unordered_set<std::uint32_t>& pids) override;
  // Closes the connection: the server would go on sending notices (a title, a focus, the user's
  // last key press) that nobody reads, for as long as nobody records.
  void idle() override;

 private:
  struct Connection;
  std::optional<std::string> display_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace velmor::platform

#include "platform/linux/x11_windows.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "util/utf8.h"

namespace velmor::platform {
namespace {

template <class T>
struct FreeReply {
  void operator()(T* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

Reply<xcb_get_property_reply_t> property_reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, nullptr));
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string_view property_bytes(const xcb_get_property_reply_t* reply) {
  if (!reply || reply->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply))};
}

}  // namespace

struct X11WindowList::Connection {
  xcb_connection_t* c = nullptr;
  xcb_atom_t client_list_stacking = XCB_ATOM_NONE;
  xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
  xcb_atom_t net_wm_name = XCB_ATOM_NONE;
  xcb_atom_t utf8_string = XCB_ATOM_NONE;
  xcb_atom_t wm_state = XCB_ATOM_NONE;

  ~Connection() {
    if (c) xcb_disconnect(c);
  }

  bool broken() const { return xcb_connection_has_error(c) != 0; }

  static std::unique_ptr<Connection> open(const std::optional<std::string>& display) {
    auto connection = std::make_unique<Connection>();
    connection->c = xcb_connect(display ? display->c_str() : nullptr, nullptr);
    if (connection->broken()) return nullptr;
    constexpr std::array<std::string_view, 5> kNames = {"_NET_CLIENT_LIST_STACKING", "_NET_WM_PID",
                                                        "_NET_WM_NAME", "UTF8_STRING", "WM_STATE"};
    std::array<xcb_intern_atom_cookie_t, kNames.size()> cookies{};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      cookies[i] =
          xcb_intern_atom(connection->c, 0, static_cast<std::uint16_t>(kNames[i].size()), kNames[i].data());
    }
    std::array<xcb_atom_t*, kNames.size()> slots = {&connection->client_list_stacking,
                                                    &connection->net_wm_pid, &connection->net_wm_name,
                                                    &connection->utf8_string, &connection->wm_state};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection->c, cookies[i], nullptr));
      if (!reply) return nullptr;
      *slots[i] = reply->atom;
    }
    return connection;
  }

  // The owner of each window in `windows` whose owner is in `pids`, in the order given; with
  // `check_state`, a window that its app withdrew (WM_STATE Withdrawn) is left out. Every question
  // goes out before the first answer is read: one round trip for the whole list.
  std::vector<std::pair<xcb_window_t, std::uint32_t>> owned(const std::vector<xcb_window_t>& windows,
                                                            const std::unordered_set<std::uint32_t>& pids,
                                                            bool check_state) {
    std::vector<xcb_get_property_cookie_t> owners, states;
    owners.reserve(windows.size());
    for (auto w : windows) {
      owners.push_back(xcb_get_property(c, 0, w, net_wm_pid, XCB_ATOM_CARDINAL, 0, 1));
      if (check_state) states.push_back(xcb_get_property(c, 0, w, wm_state, wm_state, 0, 1));
    }
    std::vector<std::pair<xcb_window_t, std::uint32_t>> out;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      auto owner = property_reply(c, owners[i]);
      bool withdrawn = false;
      if (check_state) {
        // A managed window that its app withdrew is no longer shown; a minimised one is.
        auto state = property_reply(c, states[i]);
        withdrawn = state && state->format == 32 && xcb_get_property_value_length(state.get()) >= 4 &&
                    *static_cast<const std::uint32_t*>(xcb_get_property_value(state.get())) == 0;
      }
      if (withdrawn || !owner || owner->format != 32 || xcb_get_property_value_length(owner.get()) < 4)
        continue;
      const auto pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get()));
      if (pids.contains(pid)) out.emplace_back(windows[i], pid);
    }
    return out;
  }

  // The windows of `pids` on this screen that count as visible, top first, with their owners.
  std::vector<std::pair<xcb_window_t, std::uint32_t>> visible_windows(
      xcb_window_t root, const std::unordered_set<std::uint32_t>& pids) {
    std::vector<xcb_window_t> windows;
    auto stacking =
        property_reply(c, xcb_get_property(c, 0, root, client_list_stacking, XCB_ATOM_WINDOW, 0, 65536));
    if (stacking && stacking->type == XCB_ATOM_WINDOW && stacking->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
      const auto count = static_cast<std::size_t>(xcb_get_property_value_length(stacking.get())) / 4;
      // The list runs from the bottom of the stack to its top.
      windows.assign(std::make_reverse_iterator(ids + count), std::make_reverse_iterator(ids));
      return owned(windows, pids, true);
    }
    // No window manager: the root's children are the top-level windows, bottom first.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return {};
    const auto* children = xcb_query_tree_children(tree.get());
    const auto count = static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()));
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (std::size_t i = count; i-- > 0;) cookies.push_back(xcb_get_window_attributes(c, children[i]));
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(c, cookies[i], nullptr));
      if (attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED)
        windows.push_back(children[count - 1 - i]);
    }
    return owned(windows, pids, false);
  }

  // The title of each window, empty where it has none: _NET_WM_NAME, else WM_NAME. The questions
  // for all windows go out together.
  std::vector<std::string> titles(const std::vector<std::pair<xcb_window_t, std::uint32_t>>& windows) {
    std::vector<xcb_get_property_cookie_t> net, plain;
    for (const auto& [w, pid] : windows)
      net.push_back(xcb_get_property(c, 0, w, net_wm_name, utf8_string, 0, 16384));
    std::vector<std::string> out(windows.size());
    std::vector<std::size_t> without;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      auto reply = property_reply(c, net[i]);
      if (reply && reply->type == utf8_string) {
        if (auto bytes = property_bytes(reply.get()); !bytes.empty()) {
          out[i] = to_utf8_lossy(bytes);
          continue;
        }
      }
      without.push_back(i);
    }
    for (const auto i : without) {
      plain.push_back(
          xcb_get_property(c, 0, windows[i].first, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 16384));
    }
    for (std::size_t k = 0; k < without.size(); ++k) {
      auto reply = property_reply(c, plain[k]);
      const auto bytes = property_bytes(reply.get());
      if (!bytes.empty())
        out[without[k]] = reply->type == XCB_ATOM_STRING ? latin1_to_utf8(bytes) : to_utf8_lossy(bytes);
    }
    return out;
  }
};

X11WindowList::X11WindowList(std::optional<std::string> display) : display_(std::move(display)) {}
X11WindowList::~X11WindowList() = default;

std::vector<TopWindow> X11WindowList::top_windows(const std::unordered_set<std::uint32_t>& pids) {
  std::vector<TopWindow> out;
  if (pids.empty()) return out;
  std::lock_guard lock(mutex_);
  if (connection_ && connection_->broken()) connection_.reset();
  if (!connection_) connection_ = Connection::open(display_);
  if (!connection_) return out;
  auto& conn = *connection_;

  for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn.c)); screens.rem;
       xcb_screen_next(&screens)) {
    const auto windows = conn.visible_windows(screens.data->root, pids);
    auto titles = conn.titles(windows);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (!titles[i].empty()) out.push_back({windows[i].second, std::move(titles[i])});
    }
  }
  // Nothing here selects events; what could arrive is the error of a window that closed meanwhile.
  while (auto* event = xcb_poll_for_event(conn.c)) std::free(event);
  return out;
}

}  // namespace velmor::platform

#include "platform/linux/x11_windows.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>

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

  // The root's top-level windows that count as visible, top first.
  std::vector<xcb_window_t> visible_windows(xcb_window_t root) {
    std::vector<xcb_window_t> windows;
    auto stacking =
        property_reply(c, xcb_get_property(c, 0, root, client_list_stacking, XCB_ATOM_WINDOW, 0, 65536));
    if (stacking && stacking->type == XCB_ATOM_WINDOW && stacking->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
      const auto count = static_cast<std::size_t>(xcb_get_property_value_length(stacking.get())) / 4;
      // The list runs from the bottom of the stack to its top.
      windows.assign(std::make_reverse_iterator(ids + count), std::make_reverse_iterator(ids));
      // A managed window that its app withdrew is no longer shown; a minimised one is.
      std::vector<xcb_get_property_cookie_t> states;
      for (auto w : windows) states.push_back(xcb_get_property(c, 0, w, wm_state, wm_state, 0, 1));
      std::vector<xcb_window_t> shown;
      for (std::size_t i = 0; i < windows.size(); ++i) {
        auto state = property_reply(c, states[i]);
        const bool withdrawn = state && state->format == 32 &&
                               xcb_get_property_value_length(state.get()) >= 4 &&
                               *static_cast<const std::uint32_t*>(xcb_get_property_value(state.get())) == 0;
        if (!withdrawn) shown.push_back(windows[i]);
      }
      return shown;
    }
    // No window manager: the root's children are the top-level windows, bottom first.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return windows;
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
    return windows;
  }

  std::string title(xcb_window_t window) {
    auto net = property_reply(c, xcb_get_property(c, 0, window, net_wm_name, utf8_string, 0, 16384));
    if (net && net->type == utf8_string) {
      if (auto bytes = property_bytes(net.get()); !bytes.empty()) return to_utf8_lossy(bytes);
    }
    auto plain = property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 16384));
    const auto bytes = property_bytes(plain.get());
    if (bytes.empty()) return {};
    return plain->type == XCB_ATOM_STRING ? latin1_to_utf8(bytes) : to_utf8_lossy(bytes);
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
    const auto windows = conn.visible_windows(screens.data->root);
    std::vector<xcb_get_property_cookie_t> owners;
    for (auto w : windows)
      owners.push_back(xcb_get_property(conn.c, 0, w, conn.net_wm_pid, XCB_ATOM_CARDINAL, 0, 1));
    for (std::size_t i = 0; i < windows.size(); ++i) {
      auto owner = property_reply(conn.c, owners[i]);
      if (!owner || owner->format != 32 || xcb_get_property_value_length(owner.get()) < 4) continue;
      const auto pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get()));
      if (!pids.contains(pid)) continue;
      auto title = conn.title(windows[i]);
      if (!title.empty()) out.push_back({pid, std::move(title)});
    }
  }
  // Nothing here selects events; what could arrive is the error of a window that closed meanwhile.
  while (auto* event = xcb_poll_for_event(conn.c)) std::free(event);
  return out;
}

}  // namespace velmor::platform

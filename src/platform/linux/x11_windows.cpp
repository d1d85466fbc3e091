#include "platform/linux/x11_windows.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
  // What is known of one top-level window. A part that is not known is read when a poll needs it;
  // the server's notice of a change makes it unknown again.
  struct Kept {
    std::optional<std::uint32_t> pid;
    bool pid_known = false;
    bool withdrawn = false;
    bool state_known = false;
    std::optional<std::string> title;  // empty when the window has none
  };
  struct Screen {
    xcb_window_t root = XCB_WINDOW_NONE;
    bool stale = true;                // the list of windows is to be read again
    bool managed = false;             // the window manager's stacking list was read, not the root's children
    bool watching_children = false;   // the root's notices about its children are asked for
    std::vector<xcb_window_t> order;  // top first
    std::unordered_map<xcb_window_t, Kept> windows;
  };

  xcb_connection_t* c = nullptr;
  xcb_atom_t client_list_stacking = XCB_ATOM_NONE;
  xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
  xcb_atom_t net_wm_name = XCB_ATOM_NONE;
  xcb_atom_t utf8_string = XCB_ATOM_NONE;
  xcb_atom_t wm_state = XCB_ATOM_NONE;
  std::vector<Screen> screens;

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
    for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection->c)); roots.rem;
         xcb_screen_next(&roots)) {
      connection->screens.emplace_back().root = roots.data->root;
      // Until the first list is read it is not known whether a window manager runs.
      connection->watch_root(connection->screens.back(), true);
    }
    return connection;
  }

  // The root tells of a new stacking list; without a window manager it also tells of every
  // top-level window that comes, goes, shows, hides or moves in the stack. With one, those are
  // its frames and the list says it all, so they are not asked for.
  void watch_root(Screen& screen, bool children) {
    const std::uint32_t mask =
        XCB_EVENT_MASK_PROPERTY_CHANGE | (children ? std::uint32_t{XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY} : 0u);
    xcb_change_window_attributes(c, screen.root, XCB_CW_EVENT_MASK, &mask);
    screen.watching_children = children;
  }

  Screen* screen_of_root(xcb_window_t window) {
    for (auto& s : screens) {
      if (s.root == window) return &s;
    }
    return nullptr;
  }

  // A notice about a root's children: the list is read again where no window manager keeps one.
  void on_root_child(xcb_window_t event_window) {
    if (auto* s = screen_of_root(event_window); s && !s->managed) s->stale = true;
  }

  void on_property(const xcb_property_notify_event_t& e) {
    if (auto* s = screen_of_root(e.window)) {
      if (e.atom == client_list_stacking) s->stale = true;
      return;
    }
    for (auto& s : screens) {
      const auto kept = s.windows.find(e.window);
      if (kept == s.windows.end()) continue;
      if (e.atom == net_wm_pid) kept->second.pid_known = false;
      if (e.atom == wm_state) kept->second.state_known = false;
      if (e.atom == net_wm_name || e.atom == XCB_ATOM_WM_NAME) kept->second.title.reset();
    }
  }

  // Everything the server has told since the last poll. A notice can also be the error of a
  // request about a window that closed meanwhile; the window's own notices settle it.
  void take_notices() {
    while (auto* event = xcb_poll_for_event(c)) {
      switch (event->response_type & 0x7F) {
        case XCB_PROPERTY_NOTIFY:
          on_property(*reinterpret_cast<const xcb_property_notify_event_t*>(event));
          break;
        case XCB_DESTROY_NOTIFY: {
          const auto& e = *reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
          // A later window may get the same id: nothing kept of this one may stand for it.
          for (auto& s : screens) s.windows.erase(e.window);
          on_root_child(e.event);
          break;
        }
        case XCB_CREATE_NOTIFY:
          on_root_child(reinterpret_cast<const xcb_create_notify_event_t*>(event)->parent);
          break;
        case XCB_MAP_NOTIFY:
          on_root_child(reinterpret_cast<const xcb_map_notify_event_t*>(event)->event);
          break;
        case XCB_UNMAP_NOTIFY:
          on_root_child(reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->event);
          break;
        case XCB_REPARENT_NOTIFY:
          on_root_child(reinterpret_cast<const xcb_reparent_notify_event_t*>(event)->event);
          break;
        case XCB_CONFIGURE_NOTIFY:
          on_root_child(reinterpret_cast<const xcb_configure_notify_event_t*>(event)->event);
          break;
        case XCB_CIRCULATE_NOTIFY:
          on_root_child(reinterpret_cast<const xcb_circulate_notify_event_t*>(event)->event);
          break;
        default:
          break;
      }
      std::free(event);
    }
  }

  // The top-level windows that count as visible, top first: the window manager's stacking list,
  // else the root's mapped children.
  void read_list(Screen& s) {
    s.order.clear();
    auto stacking =
        property_reply(c, xcb_get_property(c, 0, s.root, client_list_stacking, XCB_ATOM_WINDOW, 0, 65536));
    const bool managed = stacking && stacking->type == XCB_ATOM_WINDOW && stacking->format == 32;
    // Asked for before the children are read, as for a window below.
    if (managed == s.watching_children) watch_root(s, !managed);
    s.managed = managed;
    if (managed) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
      const auto count = static_cast<std::size_t>(xcb_get_property_value_length(stacking.get())) / 4;
      // The list runs from the bottom of the stack to its top.
      s.order.assign(std::make_reverse_iterator(ids + count), std::make_reverse_iterator(ids));
    } else {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, s.root), nullptr));
      if (tree) {
        const auto* children = xcb_query_tree_children(tree.get());
        const auto count = static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()));
        std::vector<xcb_get_window_attributes_cookie_t> cookies;
        for (std::size_t i = count; i-- > 0;) cookies.push_back(xcb_get_window_attributes(c, children[i]));
        for (std::size_t i = 0; i < cookies.size(); ++i) {
          Reply<xcb_get_window_attributes_reply_t> attributes(
              xcb_get_window_attributes_reply(c, cookies[i], nullptr));
          if (attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED)
            s.order.push_back(children[count - 1 - i]);
        }
      }
    }
    const std::unordered_set<xcb_window_t> listed(s.order.begin(), s.order.end());
    std::erase_if(s.windows, [&](const auto& kept) { return !listed.contains(kept.first); });
    for (const auto w : s.order) {
      if (s.windows.contains(w)) continue;
      // Asked before anything of the window is read, so no change after that read goes unheard.
      constexpr std::uint32_t kMask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &kMask);
      s.windows.emplace(w, Kept{});
    }
    s.stale = false;
  }

  // The owner of every listed window, and where a window manager runs whether the app withdrew it,
  // where not known. Every question goes out before the first answer is read: one round trip.
  void read_owners(Screen& s) {
    struct Asked {
      Kept* kept;
      std::optional<xcb_get_property_cookie_t> owner, state;
    };
    std::vector<Asked> asked;
    for (const auto w : s.order) {
      const auto kept = s.windows.find(w);
      if (kept == s.windows.end()) continue;
      Asked a{&kept->second, std::nullopt, std::nullopt};
      if (!a.kept->pid_known) a.owner = xcb_get_property(c, 0, w, net_wm_pid, XCB_ATOM_CARDINAL, 0, 1);
      if (s.managed && !a.kept->state_known) a.state = xcb_get_property(c, 0, w, wm_state, wm_state, 0, 1);
      if (a.owner || a.state) asked.push_back(a);
    }
    for (auto& a : asked) {
      if (a.owner) {
        auto owner = property_reply(c, *a.owner);
        a.kept->pid_known = true;
        a.kept->pid.reset();
        if (owner && owner->format == 32 && xcb_get_property_value_length(owner.get()) >= 4)
          a.kept->pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get()));
      }
      if (a.state) {
        // A managed window that its app withdrew is no longer shown; a minimised one is.
        auto state = property_reply(c, *a.state);
        a.kept->state_known = true;
        a.kept->withdrawn = state && state->format == 32 && xcb_get_property_value_length(state.get()) >= 4 &&
                            *static_cast<const std::uint32_t*>(xcb_get_property_value(state.get())) == 0;
      }
    }
  }

  // The title of each window, empty where it has none: _NET_WM_NAME, else WM_NAME. The questions
  // for all windows go out together.
  std::vector<std::string> titles(const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_get_property_cookie_t> net, plain;
    for (const auto w : windows) net.push_back(xcb_get_property(c, 0, w, net_wm_name, utf8_string, 0, 16384));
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
          xcb_get_property(c, 0, windows[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 16384));
    }
    for (std::size_t k = 0; k < without.size(); ++k) {
      auto reply = property_reply(c, plain[k]);
      const auto bytes = property_bytes(reply.get());
      if (!bytes.empty())
        out[without[k]] = reply->type == XCB_ATOM_STRING ? latin1_to_utf8(bytes) : to_utf8_lossy(bytes);
    }
    return out;
  }

  // The visible windows of `pids` on this screen with a title, top first. Only the titles of
  // those windows are read, and only those not known.
  void visible_windows(Screen& s, const std::unordered_set<std::uint32_t>& pids,
                       std::vector<TopWindow>& out) {
    if (s.stale) read_list(s);
    read_owners(s);
    std::vector<const Kept*> shown;
    std::vector<xcb_window_t> untitled;
    std::vector<Kept*> untitled_kept;
    for (const auto w : s.order) {
      const auto kept = s.windows.find(w);
      if (kept == s.windows.end()) continue;
      auto& k = kept->second;
      if (!k.pid || !pids.contains(*k.pid) || (s.managed && k.withdrawn)) continue;
      if (!k.title) {
        untitled.push_back(w);
        untitled_kept.push_back(&k);
      }
      shown.push_back(&k);
    }
    if (!untitled.empty()) {
      auto read = titles(untitled);
      for (std::size_t i = 0; i < read.size(); ++i) untitled_kept[i]->title = std::move(read[i]);
    }
    for (const auto* k : shown) {
      if (!k->title->empty()) out.push_back({*k->pid, *k->title});
    }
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
  // What changed since the last poll comes as notices the server has already sent: a desktop
  // that stands still costs no round trip at all.
  conn.take_notices();
  for (auto& screen : conn.screens) conn.visible_windows(screen, pids, out);
  return out;
}

void X11WindowList::idle() {
  std::lock_guard lock(mutex_);
  connection_.reset();
}

}  // namespace velmor::platform

// The notification-area icon: a StatusNotifierItem on the session bus where a watcher runs (its
// Activate(x, y) gives the click point), else a GtkStatusIcon in the XEmbed tray.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/linux/gtk_internal.h"
#include "util/log.h"

namespace velmor::platform::gtk {
namespace {

constexpr log::Target kTrayLog{"velmor_desktop_lib::platform::tray"};
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr auto kMainThreadWait = std::chrono::seconds(5);

constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

Result<GdkPixbuf*, std::string> decode_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  if (!loader) return unexpected(std::string("no PNG reader"));
  if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    std::string message = error ? error->message : "not a PNG image";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return unexpected(message);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    g_object_unref(loader);
    return unexpected(std::string("not a PNG image"));
  }
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!with_alpha) return unexpected(std::string("the image could not be converted"));
  return with_alpha;
}

// The item's pixmap: width, height and ARGB32 pixels in network byte order.
GVariant* pixmap_of(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::string argb;
  argb.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* p = row + x * 4;
      argb.push_back(static_cast<char>(p[3]));
      argb.push_back(static_cast<char>(p[0]));
      argb.push_back(static_cast<char>(p[1]));
      argb.push_back(static_cast<char>(p[2]));
    }
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&builder, "(ii@ay)", width, height, bytes);
  return g_variant_builder_end(&builder);
}

template <class T, class F>
Result<T, std::string> on_main(Desktop& desktop, F&& body) {
  if (desktop.on_main_thread()) return body();
  Reply<Result<T, std::string>> reply;
  if (!desktop.run_on_main([reply, body = std::forward<F>(body)]() mutable { reply.set(body()); })) {
    return unexpected(std::string("the program is ending"));
  }
  auto answer = reply.wait_for(kMainThreadWait);
  if (!answer) return unexpected(std::string("the main thread did not answer"));
  return std::move(*answer);
}

class BaseIcon : public TrayIcon {
 public:
  explicit BaseIcon(Desktop& desktop) : desktop_(desktop) {}
  std::optional<PhysicalRect> rect() const override {
    std::lock_guard lock(mutex_);
    return rect_;
  }

 protected:
  void remember(PhysicalRect rect) {
    std::lock_guard lock(mutex_);
    rect_ = rect;
  }
  Desktop& desktop_;
  mutable std::mutex mutex_;
  std::optional<PhysicalRect> rect_;
};

class SniIcon final : public BaseIcon {
 public:
  SniIcon(Desktop& desktop, GDBusConnection* bus, std::string id, TrayHandler handler)
      : BaseIcon(desktop), bus_(bus), id_(std::move(id)), handler_(std::move(handler)) {}

  // Main thread.
  Result<void, std::string> start(std::string_view png, std::string_view tooltip) {
    pixbuf_ = TRY(decode_png(png));
    tooltip_ = std::string(tooltip);

    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (!node) {
      std::string message = error ? error->message : "bad interface";
      if (error) g_error_free(error);
      return unexpected(message);
    }
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                                      nullptr, &error);
    g_dbus_node_info_unref(node);
    if (registration_ == 0) {
      std::string message = error ? error->message : "the tray item could not be put on the bus";
      if (error) g_error_free(error);
      return unexpected(message);
    }
    name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", getpid());
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!owned) {
      // The unique name serves as well; watchers accept either.
      if (error) g_error_free(error);
      error = nullptr;
      name_ = g_dbus_connection_get_unique_name(bus_);
    } else {
      g_variant_unref(owned);
    }
    // The item registers at once with the watcher that runs now: the name watch below reports its
    // first answer only once the main loop turns again, after the rest of set-up.
    if (auto owner = watcher_owner(bus_)) register_with(*owner);
    // And again whenever a new watcher appears, for example after a panel restart.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher,
                                            nullptr, this, nullptr);
    return {};
  }

  Result<void, std::string> set_image(std::string_view png) override {
    std::string copy(png);
    return on_main<void>(desktop_, [this, copy]() -> Result<void, std::string> {
      GdkPixbuf* image = TRY(decode_png(copy));
      if (pixbuf_) g_object_unref(pixbuf_);
      pixbuf_ = image;
      emit("NewIcon");
      return {};
    });
  }

  Result<void, std::string> set_tooltip(std::string_view text) override {
    std::string copy(text);
    return on_main<void>(desktop_, [this, copy]() -> Result<void, std::string> {
      tooltip_ = copy;
      emit("NewToolTip");
      return {};
    });
  }

 private:
  void emit(const char* signal) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, nullptr,
                                  nullptr);
  }

  static std::optional<std::string> watcher_owner(GDBusConnection* bus) {
    GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetNameOwner",
                                                   g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
                                                   G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!answer) return std::nullopt;
    const gchar* owner = nullptr;
    g_variant_get(answer, "(&s)", &owner);
    std::optional<std::string> out;
    if (owner && *owner) out = owner;
    g_variant_unref(answer);
    return out;
  }

  // Main thread. Once per watcher: a watcher that comes back is a new process with a new owner.
  void register_with(const std::string& owner) {
    if (owner == registered_with_) return;
    registered_with_ = owner;
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (answer) {
            g_variant_unref(answer);
            log::info(kTrayLog, "the tray item is registered");
          } else {
            log::warn(kTrayLog, "the tray item could not be registered: {}", error ? error->message : "");
            if (error) g_error_free(error);
          }
        },
        nullptr);
  }

  static void on_watcher(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    if (owner) static_cast<SniIcon*>(data)->register_with(owner);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    const std::string name = method;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") {
      gint32 x = 0;
      gint32 y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      // The watcher has already turned the press and release into one activation.
      TrayEvent event;
      event.kind = TrayEventKind::click;
      event.state = ButtonState::up;
      event.button = name == "Activate"            ? MouseButton::left
                     : name == "SecondaryActivate" ? MouseButton::middle
                                                   : MouseButton::right;
      event.x = x;
      event.y = y;
      // The item itself has no geometry on this bus; the click point stands for the icon.
      self->remember(PhysicalRect{x, y, 1, 1});
      event.icon_rect = self->rect();
      if (self->handler_) self->handler_(event);
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->id_.c_str());
    if (name == "Title") return g_variant_new_string("Velmor");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName")
      return g_variant_new_string("");
    if (name == "IconPixmap") return pixmap_of(self->pixbuf_);
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    if (name == "ToolTip") {
      GVariantBuilder empty;
      g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &empty, self->tooltip_.c_str(), "");
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  GDBusConnection* bus_;
  std::string id_;
  TrayHandler handler_;
  GdkPixbuf* pixbuf_ = nullptr;
  std::string tooltip_;
  std::string name_;
  guint registration_ = 0;
  guint watch_ = 0;
  std::string registered_with_;  // the watcher's unique name at the last registration
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class StatusIcon final : public BaseIcon {
 public:
  StatusIcon(Desktop& desktop, TrayHandler handler) : BaseIcon(desktop), handler_(std::move(handler)) {}
  ~StatusIcon() override {
    if (tooltip_watch_) g_source_remove(tooltip_watch_);
  }

  Result<void, std::string> start(std::string_view png, std::string_view tooltip) {
    GdkPixbuf* image = TRY(decode_png(png));
    icon_ = gtk_status_icon_new_from_pixbuf(image);
    g_object_unref(image);
    gtk_status_icon_set_title(icon_, "Velmor");
    tooltip_ = std::string(tooltip);
    gtk_status_icon_set_has_tooltip(icon_, TRUE);
    g_signal_connect(icon_, "query-tooltip", G_CALLBACK(on_query_tooltip), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    // The raw presses and releases, so each click arrives with its button and state; the icon's
    // own "activate" (on a press) and "popup-menu" are not used.
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_release), this);
    return {};
  }

  // The icon's place as the tray shows it now, else where the last event found it.
  std::optional<PhysicalRect> rect() const override {
    auto now = on_main<std::optional<PhysicalRect>>(
        desktop_, [this]() -> Result<std::optional<PhysicalRect>, std::string> { return geometry(); });
    if (now && *now) return *now;
    return BaseIcon::rect();
  }

  Result<void, std::string> set_image(std::string_view png) override {
    std::string copy(png);
    return on_main<void>(desktop_, [this, copy]() -> Result<void, std::string> {
      GdkPixbuf* image = TRY(decode_png(copy));
      gtk_status_icon_set_from_pixbuf(icon_, image);
      g_object_unref(image);
      return {};
    });
  }

  // The text changes every second while a recording runs. Set on the icon, each change would
  // have the toolkit look for the pointer (a server grab and a round trip per window under it);
  // instead the text is handed over when the tooltip asks for it, and the tooltip is asked again
  // only while it is up.
  Result<void, std::string> set_tooltip(std::string_view text) override {
    std::string copy(text);
    return on_main<void>(desktop_, [this, copy]() -> Result<void, std::string> {
      if (copy == tooltip_) return {};
      tooltip_ = copy;
      if (std::exchange(tooltip_up_, false)) gtk_tooltip_trigger_tooltip_query(gdk_display_get_default());
      return {};
    });
  }

 private:
  // Main thread. Asked when the pointer rests on the icon and, while the tooltip is up, again
  // after each change; a change that finds the pointer gone leaves tooltip_up_ false.
  static gboolean on_query_tooltip(GtkStatusIcon*, gint, gint, gboolean, GtkTooltip* tooltip, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    if (self->tooltip_.empty()) return FALSE;
    gtk_tooltip_set_text(tooltip, self->tooltip_.c_str());
    self->tooltip_up_ = true;
    return TRUE;
  }

  // Main thread.
  std::optional<PhysicalRect> geometry() const {
    GdkRectangle area{};
    GdkScreen* screen = nullptr;
    if (!icon_ || !gtk_status_icon_get_geometry(icon_, &screen, &area, nullptr)) return std::nullopt;
    GdkMonitor* monitor =
        screen ? gdk_display_get_monitor_at_point(gdk_screen_get_display(screen), area.x, area.y) : nullptr;
    const int scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
    return PhysicalRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
  }

  void fire(TrayEventKind kind, MouseButton button, ButtonState state) {
    TrayEvent event;
    event.kind = kind;
    event.button = button;
    event.state = state;
    if (auto area = geometry()) {
      remember(*area);
      event.icon_rect = *area;
    }
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      event.x = x;
      event.y = y;
    }
    if (handler_) handler_(event);
  }

  static MouseButton button_of(guint button) {
    if (button == 3) return MouseButton::right;
    if (button == 2) return MouseButton::middle;
    return MouseButton::left;
  }
  // A click opens the popover right under the icon, and the tooltip of a pointer still resting on
  // the icon would open over the popover and take its first click: the tooltip is put away at the
  // press and comes back once the pointer has left the icon.
  void hold_tooltip() {
    gtk_status_icon_set_has_tooltip(icon_, FALSE);
    if (tooltip_watch_) return;
    tooltip_watch_ = g_timeout_add(250, on_tooltip_watch, this);
  }
  static gboolean on_tooltip_watch(gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkRectangle area{};
    if (pointer && gtk_status_icon_get_geometry(self->icon_, nullptr, &area, nullptr)) {
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) {
        return G_SOURCE_CONTINUE;
      }
    }
    self->tooltip_watch_ = 0;
    gtk_status_icon_set_has_tooltip(self->icon_, TRUE);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    self->hold_tooltip();
    if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
      self->fire(TrayEventKind::double_click, button_of(event->button), ButtonState::down);
    } else {
      self->fire(TrayEventKind::click, button_of(event->button), ButtonState::down);
    }
    return TRUE;
  }
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    static_cast<StatusIcon*>(data)->fire(TrayEventKind::click, button_of(event->button), ButtonState::up);
    return TRUE;
  }

  TrayHandler handler_;
  GtkStatusIcon* icon_ = nullptr;
  std::string tooltip_;      // main thread
  bool tooltip_up_ = false;  // main thread: the tooltip asked for the text since the last change
  guint tooltip_watch_ = 0;  // main thread: the tooltip is away until the pointer leaves the icon
};
G_GNUC_END_IGNORE_DEPRECATIONS

bool watcher_present(GDBusConnection* bus) {
  GVariant* answer =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!answer) return false;
  gboolean present = FALSE;
  g_variant_get(answer, "(b)", &present);
  g_variant_unref(answer);
  return present != FALSE;
}

class LinuxTrayHost final : public TrayHost {
 public:
  explicit LinuxTrayHost(Desktop& desktop) : desktop_(desktop) {}

  Result<std::shared_ptr<TrayIcon>, std::string> create(std::string id, std::string_view png,
                                                        std::string_view tooltip,
                                                        TrayHandler handler) override {
    std::string image(png);
    std::string text(tooltip);
    return on_main<std::shared_ptr<TrayIcon>>(
        desktop_, [this, id, image, text, handler]() -> Result<std::shared_ptr<TrayIcon>, std::string> {
          std::shared_ptr<TrayIcon> icon;
          GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
          if (bus && watcher_present(bus)) {
            auto sni = std::make_shared<SniIcon>(desktop_, bus, id, handler);
            TRY(sni->start(image, text));
            icon = sni;
          } else {
            if (bus) g_object_unref(bus);
            auto status = std::make_shared<StatusIcon>(desktop_, handler);
            TRY(status->start(image, text));
            icon = status;
          }
          std::lock_guard lock(mutex_);
          icons_[id] = icon;
          return icon;
        });
  }

  std::shared_ptr<TrayIcon> find(std::string_view id) override {
    std::lock_guard lock(mutex_);
    auto found = icons_.find(id);
    return found == icons_.end() ? nullptr : found->second;
  }

 private:
  Desktop& desktop_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> icons_;
};

}  // namespace

std::unique_ptr<TrayHost> make_tray_host(Desktop& desktop) {
  return std::make_unique<LinuxTrayHost>(desktop);
}

}  // namespace velmor::platform::gtk

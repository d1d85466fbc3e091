#include "platform/linux/gtk_page_delivery.h"

namespace velmor::platform::gtk {
namespace {

// Every event reaches a page through this one function body, with the event's name and its JSON as
// arguments. Written into a script of its own instead, each event was a program never seen before,
// which the page's JavaScript engine compiled and kept: the web content process grew through every
// recording, about 12 MiB every 10 minutes.
constexpr const char* kDispatchBody =
    "if (window.velmor) window.velmor.__dispatch(event, JSON.parse(payload));";

}  // namespace

PageDelivery::~PageDelivery() {
  // A main loop that runs after this one must not deliver held snapshots into a desktop gone.
  if (held_delivery_ != 0) g_source_remove(held_delivery_);
}

void PageDelivery::send(const std::optional<std::string>& label, const std::string& event,
                        const std::string& payload) {
  const bool gathered = event == kGatheredEvent;
  for (auto& [name, w] : windows_) {
    if (label && name != *label) continue;
    if (!w->loaded) continue;
    if (gathered) {
      // A newer snapshot replaces the one held: the page would only have drawn over it.
      w->held.reset();
      if (!gtk_widget_get_visible(w->widget)) {
        w->held = payload;
        deliver_held_later();
        continue;
      }
    }
    // The snapshot held for the page goes first, so it hears the events in the order sent.
    deliver_held(*w);
    dispatch(*w, event, payload);
  }
}

// Hands one event to the page's bridge, as data for the fixed function above.
void PageDelivery::dispatch(Window& w, const std::string& event, const std::string& payload) {
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "event", g_variant_new_string(event.c_str()));
  // Our JSON writer writes text only, but a string of the bridge's arguments must be UTF-8 or
  // GLib drops it; the page is better served by a replacement character than by nothing.
  if (g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
    g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(payload.c_str()));
  } else {
    gchar* valid = g_utf8_make_valid(payload.data(), static_cast<gssize>(payload.size()));
    g_variant_dict_insert_value(&arguments, "payload", g_variant_new_take_string(valid));
  }
  // Held here across the call, whether or not WebKit takes a reference of its own.
  GVariant* held = g_variant_ref_sink(g_variant_dict_end(&arguments));
  webkit_web_view_call_async_javascript_function(w.view, kDispatchBody, -1, held, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
  g_variant_unref(held);
}

void PageDelivery::deliver_held(Window& w) {
  if (!w.held) return;
  const std::string payload = std::move(*w.held);
  w.held.reset();
  dispatch(w, std::string(kGatheredEvent), payload);
}

void PageDelivery::deliver_held_later() {
  if (held_delivery_ != 0) return;
  held_delivery_ = g_timeout_add_seconds(kHiddenSnapshotsEverySeconds, on_held_delivery, this);
}

gboolean PageDelivery::on_held_delivery(gpointer data) {
  auto* self = static_cast<PageDelivery*>(data);
  self->held_delivery_ = 0;
  for (auto& [name, w] : self->windows_) deliver_held(*w);
  return G_SOURCE_REMOVE;
}

void PageDelivery::on_show(GtkWidget* widget, gpointer) {
  if (Window* w = window_of(widget)) deliver_held(*w);
}

}  // namespace velmor::platform::gtk

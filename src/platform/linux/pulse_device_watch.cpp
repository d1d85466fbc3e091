#include "platform/linux/pulse_internal.h"

namespace velmor::platform {
namespace {

// --- the default-device watch ----------------------------------------------------------------

class PulseWatch final : public DeviceWatch {
 public:
  static Result<std::unique_ptr<DeviceWatch>, std::string> create(
      std::function<void(DefaultDeviceChange)> on_change) {
    auto connection = PulseConnection::open("Velmor device watch");
    if (!connection) return unexpected(connection.error());
    std::unique_ptr<PulseWatch> self(new PulseWatch(std::move(*connection), std::move(on_change)));
    PulseConnection::Lock lock(*self->connection_);
    if (auto defaults = server_defaults(*self->connection_)) self->last_ = *defaults;
    pa_context_set_subscribe_callback(self->connection_->context(), on_event, self.get());
    auto* op = pa_context_subscribe(
        self->connection_->context(), PA_SUBSCRIPTION_MASK_SERVER,
        [](pa_context*, int, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); },
        self->connection_.get());
    if (!self->connection_->finish(op)) return unexpected(self->connection_->last_error());
    self->connection_->follow_server([watch = self.get()] { watch->server_returned(); });
    return std::unique_ptr<DeviceWatch>(std::move(self));
  }

  ~PulseWatch() override { connection_.reset(); }

 private:
  // On the event thread, lock held: the new connection hears of changes again, and the defaults
  // are compared with those from before the server went away.
  void server_returned() {
    auto* context = connection_->context();
    pa_context_set_subscribe_callback(context, on_event, this);
    if (auto* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(op);
    on_change_(DefaultDeviceChange::server_returned);
    if (auto* op = pa_context_get_server_info(context, on_server_info, this)) pa_operation_unref(op);
  }

  PulseWatch(std::unique_ptr<PulseConnection> connection, std::function<void(DefaultDeviceChange)> on_change)
      : connection_(std::move(connection)), on_change_(std::move(on_change)) {}

  static void on_event(pa_context* context, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
    auto* op = pa_context_get_server_info(context, on_server_info, userdata);
    if (op) pa_operation_unref(op);
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<PulseWatch*>(userdata);
    if (!info) return;
    Defaults now{info->default_sink_name ? info->default_sink_name : "",
                 info->default_source_name ? info->default_source_name : ""};
    const bool sink_changed = now.sink != self->last_.sink;
    const bool source_changed = now.source != self->last_.source;
    self->last_ = now;
    if (sink_changed) self->on_change_(DefaultDeviceChange::output_changed);
    if (source_changed) self->on_change_(DefaultDeviceChange::input_changed);
  }

  std::unique_ptr<PulseConnection> connection_;
  std::function<void(DefaultDeviceChange)> on_change_;
  Defaults last_;
};

}  // namespace

Result<std::unique_ptr<DeviceWatch>, std::string> watch_pulse_defaults(
    std::function<void(DefaultDeviceChange)> on_change) {
  return PulseWatch::create(std::move(on_change));
}

}  // namespace velmor::platform

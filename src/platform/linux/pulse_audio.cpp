#include "platform/linux/pulse_audio.h"

#include <optional>
#include <set>

#include "platform/linux/pulse_internal.h"

namespace velmor::platform {

// Touched with the query connection's lock held: by its event callback and by audio_sessions.
struct PulseAudio::SessionCache {
  // One kept answer: good until the server reports a change to what it was made from.
  struct Kept {
    bool changed = true;
    std::optional<SessionScan> scan;

    // The kept answer, or nothing when a fresh one is needed; a change reported while that one's
    // questions are out is seen at the next call.
    std::optional<SessionScan> take(bool watched) {
      if (watched && !changed && scan) return scan;
      changed = false;
      scan.reset();
      return std::nullopt;
    }
  };

  bool watched = false;  // the server reports changes on this connection
  Kept capture;          // sources and recording streams
  Kept render;           // playback streams
};

PulseAudio::PulseAudio() : sessions_(std::make_unique<SessionCache>()) {}
PulseAudio::~PulseAudio() = default;

PulseConnection* PulseAudio::queries(std::string* why) {
  if (queries_) {
    PulseConnection::Lock lock(*queries_);
    if (queries_->ready()) return queries_.get();
  }
  queries_.reset();
  *sessions_ = SessionCache{};
  auto opened = PulseConnection::open("Velmor");
  if (!opened) {
    if (why) *why = opened.error();
    return nullptr;
  }
  queries_ = std::move(*opened);
  // The microphone's users are asked for every two seconds, the playing programs every second
  // while call audio is recorded, and both seldom change: with the server telling of every change
  // to sources, recording streams and playback streams, an unchanged answer is kept.
  PulseConnection::Lock lock(*queries_);
  pa_context_set_subscribe_callback(
      queries_->context(),
      [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
        auto* cache = static_cast<SessionCache*>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT)
          cache->capture.changed = true;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) cache->render.changed = true;
      },
      sessions_.get());
  struct Subscribed {
    PulseConnection* connection;
    bool ok = false;
  } subscribed{queries_.get()};
  auto* op = pa_context_subscribe(
      queries_->context(),
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                          PA_SUBSCRIPTION_MASK_SINK_INPUT),
      [](pa_context*, int success, void* userdata) {
        auto* s = static_cast<Subscribed*>(userdata);
        s->ok = success != 0;
        s->connection->signal();
      },
      &subscribed);
  sessions_->watched = queries_->finish(op) && subscribed.ok;
  return queries_.get();
}

Result<std::vector<InputDeviceInfo>, std::string> PulseAudio::input_devices() {
  std::lock_guard guard(mutex_);
  std::string why;
  auto* c = queries(&why);
  if (!c) return unexpected(why);
  PulseConnection::Lock lock(*c);
  auto sources = list_sources(*c);
  if (!sources) return unexpected(c->last_error());
  std::vector<InputDeviceInfo> devices;
  for (const auto& row : *sources)
    if (!row.monitor) devices.push_back({row.name, row.description});
  return devices;
}

std::optional<std::string> PulseAudio::default_input_id() {
  std::lock_guard guard(mutex_);
  auto* c = queries();
  if (!c) return std::nullopt;
  PulseConnection::Lock lock(*c);
  auto defaults = server_defaults(*c);
  auto sources = list_sources(*c);
  if (!defaults || !sources) return std::nullopt;
  for (const auto& row : *sources)
    if (row.name == defaults->source && !row.monitor) return row.name;
  return std::nullopt;  // none, or the monitor of an output: not a microphone
}

Result<std::unique_ptr<InputDevice>, LookupError> PulseAudio::find_input(
    const std::optional<std::string>& id) {
  std::lock_guard guard(mutex_);
  const auto missing = id ? LookupError::not_connected : LookupError::no_default;
  auto* c = queries();
  if (!c) return unexpected(missing);
  PulseConnection::Lock lock(*c);
  std::string wanted;
  if (id) {
    wanted = *id;
  } else {
    auto defaults = server_defaults(*c);
    if (!defaults) return unexpected(missing);
    wanted = defaults->source;
  }
  auto sources = list_sources(*c);
  if (!sources) return unexpected(missing);
  for (const auto& row : *sources) {
    if (row.name == wanted && !row.monitor) return make_pulse_input_device(row);
  }
  return unexpected(missing);
}

Result<std::unique_ptr<DeviceWatch>, std::string> PulseAudio::watch_defaults(
    std::function<void(DefaultDeviceChange)> on_change) {
  return watch_pulse_defaults(std::move(on_change));
}

Result<std::unique_ptr<LoopbackCapture>, LoopbackOpenError> PulseAudio::open_loopback(std::uint32_t pid,
                                                                                      LoopbackMode mode) {
  return open_pulse_loopback(pid, mode);
}

SessionScan PulseAudio::audio_sessions(Flow flow) {
  std::lock_guard guard(mutex_);
  SessionScan scan;
  auto* c = queries();
  if (!c) {
    scan.complete = false;
    return scan;
  }
  PulseConnection::Lock lock(*c);
  auto& cache = *sessions_;
  if (flow == Flow::render) {
    if (auto kept = cache.render.take(cache.watched)) return *kept;
    auto inputs = list_sink_inputs(*c);
    if (!inputs) {
      scan.complete = false;
      return scan;
    }
    for (const auto& row : *inputs)
      if (row.pid) scan.sessions.push_back({*row.pid, !row.corked});
    if (cache.watched) cache.render.scan = scan;
    return scan;
  }
  if (auto kept = cache.capture.take(cache.watched)) return *kept;
  // Both questions go out before either answer is awaited: one round trip to the server.
  ListQuery<SourceRow> sources{c, {}};
  ListQuery<SourceOutputRow> outputs{c, {}};
  auto* sources_op = start_list_sources(*c, sources);
  auto* outputs_op = start_list_source_outputs(*c, outputs);
  const bool sources_ok = c->finish(sources_op);
  if (!c->finish(outputs_op) || !sources_ok) {
    scan.complete = false;
    return scan;
  }
  std::set<std::uint32_t> monitors;
  for (const auto& row : sources.rows)
    if (row.monitor) monitors.insert(row.index);
  for (const auto& row : outputs.rows) {
    // Recording an output's monitor is not using a microphone.
    if (row.pid && !monitors.contains(row.source)) scan.sessions.push_back({*row.pid, !row.corked});
  }
  if (cache.watched) cache.capture.scan = scan;
  return scan;
}

}  // namespace velmor::platform

#include "capture/mic_stream.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "util/log.h"
#include "util/sync.h"
#include "util/thread.h"

namespace velmor::capture {
namespace {

constexpr log::Target kMicLog{"velmor_desktop_lib::capture::mic_stream"};
constexpr log::Target kWatchLog{"velmor_desktop_lib::capture::windows::device_watch::os"};
using Steady = std::chrono::steady_clock;

// The stream thread's one answer: nothing for success, else the error text.
using OpenAnswer = Channel<std::optional<std::string>>;

template <class S>
platform::InputCallbacks callbacks_for(pump::InputContext& context,
                                       std::shared_ptr<std::atomic<bool>> error_flag,
                                       std::shared_ptr<Notify> wake) {
  platform::InputCallbacks callbacks;
  callbacks.data = [&context](const void* samples, std::size_t count) {
    pump::on_input<S>(context, static_cast<const S*>(samples), count);
  };
  callbacks.error = [error_flag = std::move(error_flag), wake = std::move(wake)](const std::string& error) {
    log::warn(kMicLog, "microphone stream error: {}", error);
    error_flag->store(true);
    if (wake) wake->notify();
  };
  return callbacks;
}

// The thread "velmor-mic": builds, plays and finally drops the input stream, all on this thread.
void run_stream(std::unique_ptr<platform::InputDevice> device, platform::InputConfig config,
                std::shared_ptr<pump::PumpHandle> pump, std::shared_ptr<std::atomic<bool>> error_flag,
                std::shared_ptr<OpenAnswer> answer, std::shared_ptr<EndSignal> stop,
                std::shared_ptr<Notify> wake) {
  pump::InputContext context(*pump, config.channels, config.sample_rate);
  platform::InputCallbacks callbacks;
  switch (config.format) {
    case platform::SampleFormat::i8:
      callbacks = callbacks_for<std::int8_t>(context, error_flag, wake);
      break;
    case platform::SampleFormat::i16:
      callbacks = callbacks_for<std::int16_t>(context, error_flag, wake);
      break;
    case platform::SampleFormat::i32:
      callbacks = callbacks_for<std::int32_t>(context, error_flag, wake);
      break;
    case platform::SampleFormat::f32:
      callbacks = callbacks_for<float>(context, error_flag, wake);
      break;
    case platform::SampleFormat::other:
      answer->try_send("unsupported microphone sample format " + config.format_name);
      return;
  }
  auto stream = device->build_input_stream(config, std::move(callbacks));
  if (!stream) {
    answer->try_send("opening the microphone: " + stream.error());
    return;
  }
  if (auto played = (*stream)->play(); !played) {
    answer->try_send("starting the microphone: " + played.error());
    return;
  }
  answer->try_send(std::nullopt);
  stop->wait();
  // The stream goes first: no callback runs once it is dropped, so the context may go after it.
  stream->reset();
}

Result<MicStreamPtr, CaptureError> open_microphone_job(const mic_stream::OpenContext& context,
                                                       const std::optional<std::string>& device_id) {
  auto opened = mic_stream::open(context, device_id, false, true);
  if (!opened && device_id && opened.error().kind() == CaptureError::Kind::NotConnected) {
    log::warn(restart::kLog, "microphone {} is not connected: recording the system default until it is",
              *device_id);
    return mic_stream::open(context, std::nullopt, true, true);
  }
  return opened;
}

Result<MicStreamPtr, CaptureError> restart_open(const mic_stream::OpenContext& context,
                                                const std::optional<std::string>& chosen) {
  if (!chosen) return mic_stream::open(context, std::nullopt, false, true);
  const auto devices = mic_stream::input_devices(*context.audio);
  const bool listed =
      std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == *chosen; });
  if (listed) return mic_stream::open(context, chosen, false, true);
  return mic_stream::open(context, std::nullopt, true, true);
}

Result<MicStreamPtr, CaptureError> swap_open(const mic_stream::OpenContext& context,
                                             const MicTarget& target) {
  if (target.kind == MicTarget::Kind::Picked) return mic_stream::open(context, target.id, false, false);
  return mic_stream::open(context, std::nullopt, true, false);
}

struct MicWorker {
  MicStreamPtr first;
  std::optional<std::string> chosen;
  mic_stream::OpenContext context;
  std::shared_ptr<SourceHealth> health;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<RestartGate> gate;
  SourceTimings timings;
  std::shared_ptr<Notify> wake;  // a watch event, a failing input or the stop
};

void release(MicStreamPtr& stream) {
  if (!stream) return;
  worker::release_audio_objects("microphone", [&] {
    auto taken = std::move(stream);
    taken->close();
  });
}

void note_input(SourceHealth& health, const MicStream& stream) {
  health.on_fallback.store(stream.fallback());
  health.set_device_name(stream.display_name());
}

void run_worker(MicWorker& w) {
  auto events = std::make_shared<Channel<platform::DefaultDeviceChange>>();
  std::unique_ptr<platform::DeviceWatch> watch;
  if (auto watching = w.context.audio->watch_defaults([events, wake = w.wake](auto change) {
        events->try_send(change);
        wake->notify();
      })) {
    watch = std::move(*watching);
  } else {
    log::warn(kWatchLog, "cannot watch the default devices: {}", watching.error());
  }

  MicStreamPtr current = std::move(w.first);
  // The default input can change between the first open and the watch above, and that change was
  // told to no one: the worker looks once for itself.
  if (watch && !w.chosen && current) {
    const auto default_id = mic_stream::default_device_id(*w.context.audio);
    if (default_id && default_id != current->device_id())
      events->try_send(platform::DefaultDeviceChange::input_changed);
  }
  const StopTest stop_test = [stop = w.stop] { return stop->load(); };
  const auto context = w.context;
  const auto chosen = w.chosen;
  auto restart_job =
      std::make_shared<OpenJob<MicStreamPtr>>([context, chosen] { return restart_open(context, chosen); });

  auto interval = w.timings.swap_check;
  auto next_check = Steady::now() + interval;
  auto not_before = Steady::now();
  bool pending = false;
  bool gave_up = false;

  for (;;) {
    if (w.stop->load()) break;
    // Nothing falls due before the next swap check of a fallback input or a held-back swap; a
    // watch event, a failing input or the stop wakes the worker at once.
    auto until = Steady::now() + w.timings.idle_wait;
    if (!gave_up && current && current->fallback()) until = std::min(until, next_check);
    if (!gave_up && pending) until = std::min(until, not_before);
    w.wake->wait_for(std::stop_token{}, std::max(until - Steady::now(), Steady::duration::zero()));
    std::vector<platform::DefaultDeviceChange> changes;
    while (auto event = events->try_recv()) changes.push_back(*event);
    const auto response = mic_stream::respond_to_changes(changes, w.chosen.has_value(),
                                                         current && current->fallback(), gave_up);
    bool restart_needed = response.restart;
    if (response.swap_check) pending = true;
    if (response.reopen && w.gate->rearm()) {
      log::info(kMicLog, "microphone: the sound server is back, opening the microphone again");
      gave_up = false;
      restart_needed = true;
    }
    if (gave_up) continue;
    auto now = Steady::now();
    if (current && current->fallback() && now >= next_check) {
      next_check = now + interval;
      pending = true;
    }

    if (restart_needed || !current || current->failed()) {
      auto request = w.gate->begin();
      if (!request) continue;  // the source is stopping
      if (current) w.health->input_gone(w.context.clock->mono_ms());
      release(current);
      auto outcome = restart_source<MicStreamPtr>(*w.gate, w.timings.policy.attempt_deadline, *request,
                                                  restart_job, stop_test);
      if (auto* opened = std::get_if<MicStreamPtr>(&outcome)) {
        current = std::move(*opened);
        w.health->input_back(w.context.clock->mono_ms());
        w.health->restart_count.fetch_add(1);
        w.health->lost.store(false);
        note_input(*w.health, *current);
        interval = w.timings.swap_check;
        next_check = Steady::now() + interval;
        gave_up = false;
      } else if (auto* failure = std::get_if<RestartFailure>(&outcome)) {
        w.health->lost.store(true);  // before the line, as for call audio
        log::error(kMicLog, "microphone gave up: {}", failure_name(*failure));
        gave_up = true;
      } else {
        break;
      }
      continue;
    }

    if (pending && now >= not_before) {
      std::optional<MicTarget> target;
      if (w.chosen) {
        const auto devices = mic_stream::input_devices(*w.context.audio);
        const bool listed =
            std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == *w.chosen; });
        target = mic_stream::swap_target(w.chosen, listed, mic_stream::default_device_id(*w.context.audio),
                                         current->device_id());
      }
      if (target) {
        log::info(kMicLog, "microphone: moving to {} while the current one keeps recording", target->text());
        auto job = std::make_shared<OpenJob<MicStreamPtr>>(
            [context, target = *target] { return swap_open(context, target); });
        auto outcome = swap<MicStreamPtr>(std::move(current), job, w.timings.open_deadline, stop_test);
        current = std::move(outcome.current);
        using Kind = SwapOutcome<MicStreamPtr>::Kind;
        if (outcome.kind == Kind::stopped) break;
        if (outcome.kind == Kind::swapped) {
          // For a moment neither input passes chunks, never both.
          outcome.old->set_gate(false);
          current->set_gate(true);
          release(outcome.old);
          w.health->restart_count.fetch_add(1);
          note_input(*w.health, *current);
          not_before = Steady::now();
          interval = w.timings.swap_check;
        } else {
          not_before = Steady::now() + interval;
          interval = 2 * std::min(interval, w.timings.swap_check_cap);
        }
      }
      pending = false;
      next_check = Steady::now() + interval;
    }
  }
  release(current);
  watch.reset();
}

}  // namespace

MicStream::MicStream(std::string display_name, std::optional<std::string> device_id, bool fallback,
                     std::shared_ptr<std::atomic<bool>> gate, std::shared_ptr<std::atomic<bool>> error_flag,
                     std::shared_ptr<EndSignal> stop, std::shared_ptr<pump::PumpHandle> pump,
                     std::thread thread)
    : display_name_(std::move(display_name)),
      device_id_(std::move(device_id)),
      fallback_(fallback),
      gate_(std::move(gate)),
      error_flag_(std::move(error_flag)),
      stop_(std::move(stop)),
      pump_(std::move(pump)),
      thread_(std::move(thread)) {}

MicStream::~MicStream() {
  try {
    close();
  } catch (...) {
    // The worker releases streams through close(), where a failure is logged; here there is no one
    // left to tell.
  }
}

void MicStream::close() {
  stop_->signal();
  if (thread_.joinable()) thread_.join();
  pump_.reset();
}

namespace mic_stream {

Result<MicStreamPtr, CaptureError> open(const OpenContext& context,
                                        const std::optional<std::string>& device_id, bool fallback,
                                        bool gate_open) {
  auto gate = std::make_shared<std::atomic<bool>>(gate_open);
  auto stream_slot = std::make_shared<SinkSlot>([gate, source = context.slot](AudioChunk chunk) {
    if (gate->load()) pump::deliver(*source, std::move(chunk));
  });

  auto found = context.audio->find_input(device_id);
  if (!found) {
    if (device_id) return unexpected(CaptureError::not_connected(*device_id));
    return unexpected(CaptureError::no_microphone());
  }
  auto device = std::move(*found);
  auto config = device->default_config();
  if (!config) return unexpected(CaptureError::start_failed("microphone format: " + config.error()));
  const std::string name = device->name().value_or(kUnknownMicrophone);
  const auto id = device->id();
  log::info(kMicLog, "microphone: {} at {} Hz, {} channel(s)", name, config->sample_rate, config->channels);

  std::shared_ptr<pump::PumpHandle> pump =
      TRY(pump::start_pump(Track::mic, stream_slot, context.delivery, context.clock, pump::kRingSamples));

  auto error_flag = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<EndSignal>();
  auto answer = std::make_shared<OpenAnswer>();
  std::thread thread;
  try {
    thread = std::thread([device = std::move(device), config = *config, pump, error_flag, answer, stop,
                          wake = context.wake]() mutable {
      set_current_thread_name("velmor-mic");
      try {
        run_stream(std::move(device), config, std::move(pump), error_flag, answer, stop, std::move(wake));
      } catch (const std::exception& error) {
        log::error(kMicLog, "microphone: the stream thread ended by an exception: {}", error.what());
      } catch (...) {
        log::error(kMicLog, "microphone: the stream thread ended by an exception");
      }
      answer->close();
    });
  } catch (const std::system_error& error) {
    return unexpected(
        CaptureError::start_failed(std::string("no thread for the microphone: ") + error.what()));
  }

  auto reply = answer->recv_for(context.answer_deadline);
  if (!reply && answer->closed()) reply = answer->try_recv();
  if (reply && !*reply) {
    return std::make_unique<MicStream>(name, id, fallback, std::move(gate), std::move(error_flag),
                                       std::move(stop), std::move(pump), std::move(thread));
  }
  if (reply) {
    thread.join();
    return unexpected(CaptureError::start_failed(**reply));
  }
  // The thread lets its stream go once it gets this far; nobody waits for it.
  stop->signal();
  thread.detach();
  return unexpected(CaptureError::no_answer("opening the microphone"));
}

std::vector<InputDeviceInfo> input_devices(platform::Audio& audio) {
  const auto default_id = audio.default_input_id();
  auto listed = audio.input_devices();
  if (!listed) return {};
  std::vector<InputDeviceInfo> devices;
  for (auto& device : *listed) {
    if (device.id.empty()) continue;
    const bool is_default = default_id && *default_id == device.id;
    devices.push_back({device.id, device.name.empty() ? kUnknownMicrophone : device.name, is_default});
  }
  return devices;
}

std::optional<std::string> default_device_id(platform::Audio& audio) { return audio.default_input_id(); }

ChangeResponse respond_to_changes(std::span<const platform::DefaultDeviceChange> changes, bool chosen,
                                  bool on_fallback, bool gave_up) {
  ChangeResponse response;
  for (const auto change : changes) {
    switch (change) {
      case platform::DefaultDeviceChange::server_returned:
        // The sound server restarts on updates and device changes: once it is back, a microphone
        // that gave up while it was away gets a full budget again. A working one is left alone.
        response.reopen = response.reopen || gave_up;
        break;
      case platform::DefaultDeviceChange::input_changed:
        // Following the default: its new device. A chosen device in use stays; a fallback for it
        // looks again whether it can move.
        if (!chosen) {
          response.restart = true;
        } else if (on_fallback) {
          response.swap_check = true;
        }
        break;
      case platform::DefaultDeviceChange::output_changed:
        break;
    }
  }
  return response;
}

std::optional<MicTarget> swap_target(const std::optional<std::string>& chosen, bool listed,
                                     const std::optional<std::string>& default_id,
                                     const std::optional<std::string>& current_id) {
  if (!chosen) return std::nullopt;
  if (listed) {
    if (current_id == chosen) return std::nullopt;
    return MicTarget::picked(*chosen);
  }
  if (!default_id) return std::nullopt;
  if (current_id && *current_id == *default_id) return std::nullopt;
  return MicTarget::system_default();
}

}  // namespace mic_stream

MicSource::MicSource(std::shared_ptr<platform::Audio> audio, std::shared_ptr<Clock> clock,
                     SourceTimings timings)
    : audio_(std::move(audio)), clock_(std::move(clock)), timings_(timings) {}

MicSource::~MicSource() { stop(); }

MicSource::Records MicSource::records() const {
  std::lock_guard lock(records_mutex_);
  return records_;
}

Result<void, CaptureError> MicSource::start(std::optional<std::string> device_id, ChunkSink sink) {
  if (running_) return unexpected(CaptureError::start_failed("already running"));
  Records fresh;
  {
    std::lock_guard lock(records_mutex_);
    records_ = fresh;
  }
  slot_ = std::make_shared<SinkSlot>(std::move(sink));
  auto wake = std::make_shared<Notify>();
  mic_stream::OpenContext context{audio_, slot_, fresh.delivery, clock_, timings_.open_deadline, wake};
  auto close_slot = [&] {
    fresh.health->lost.store(true);
    auto slot = std::move(slot_);
    pump::wait_delivery(*slot, timings_.slot_close);
  };

  auto job = std::make_shared<OpenJob<MicStreamPtr>>(
      [context, device_id] { return open_microphone_job(context, device_id); });
  auto first = start_with_deadline<MicStreamPtr>("the microphone", std::move(job), timings_.open_deadline);
  if (!first) {
    close_slot();
    return unexpected(first.error());
  }
  note_input(*fresh.health, **first);

  auto gate = std::make_shared<RestartGate>(timings_.policy);
  gate->arm();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<EndSignal>();
  auto worker = std::make_shared<MicWorker>(
      MicWorker{std::move(*first), device_id, context, fresh.health, stop, gate, timings_, wake});
  std::thread thread;
  try {
    thread = std::thread([worker, end] {
      set_current_thread_name("velmor-mic-worker");
      EndGuard signal_end(end);
      try {
        run_worker(*worker);
      } catch (...) {
        log::error(kMicLog, "microphone: the worker panicked; the microphone track is lost");
        worker->health->lost.store(true);
      }
      // The input and the watch were released above (or while the exception unwound).
      release(worker->first);
    });
  } catch (const std::system_error& error) {
    release(worker->first);
    close_slot();
    return unexpected(
        CaptureError::start_failed(std::string("no thread for the microphone: ") + error.what()));
  }
  running_ = WorkerHandle{end, stop, gate, std::move(thread), wake};
  is_running_.store(true);
  return {};
}

void MicSource::stop() {
  if (running_) {
    auto handle = std::move(*running_);
    running_.reset();
    is_running_.store(false);
    if (!stop_worker(std::move(handle), timings_.worker_stop)) {
      log::warn(kMicLog, "microphone: the worker did not end in time and was left behind");
      records().health->lost.store(true);
    }
  }
  if (slot_) {
    auto slot = std::move(slot_);
    pump::wait_delivery(*slot, timings_.slot_close);
  }
}

SourceStatus MicSource::status() const {
  auto current = records();
  return read_status(*clock_, *current.delivery, *current.health);
}

bool MicSource::on_fallback() const { return is_running_.load() && records().health->on_fallback.load(); }

std::optional<std::string> MicSource::device_name() const {
  if (!is_running_.load()) return std::nullopt;
  return records().health->device_name();
}

}  // namespace velmor::capture

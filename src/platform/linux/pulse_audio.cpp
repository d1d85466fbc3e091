#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "platform/linux/proc_processes.h"
#include "platform/linux/pulse_connection.h"
#include "platform/linux/pulse_mixer.h"
#include "util/log.h"

namespace velmor::platform {
namespace {

using Steady = std::chrono::steady_clock;

constexpr log::Target kLoopbackLog{"velmor_desktop_lib::platform::audio::loopback"};

struct SourceRow {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec desc{};
  bool monitor = false;
};

struct Defaults {
  std::string sink;
  std::string source;
};

template <class Row>
struct ListQuery {
  PulseConnection* connection;
  std::vector<Row> rows;
};

// --- queries, all with the connection's lock held ------------------------------------------------

// Asks for the sources; the rows land in `query` by the time the operation is done.
pa_operation* start_list_sources(PulseConnection& c, ListQuery<SourceRow>& query) {
  return pa_context_get_source_info_list(
      c.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* q = static_cast<ListQuery<SourceRow>*>(userdata);
        if (eol || !info) {
          q->connection->signal();
          return;
        }
        q->rows.push_back({info->index, info->name ? info->name : "",
                           info->description ? info->description : "", info->sample_spec,
                           info->monitor_of_sink != PA_INVALID_INDEX});
      },
      &query);
}

std::optional<std::vector<SourceRow>> list_sources(PulseConnection& c) {
  ListQuery<SourceRow> query{&c, {}};
  if (!c.finish(start_list_sources(c, query))) return std::nullopt;
  return query.rows;
}

std::optional<Defaults> server_defaults(PulseConnection& c) {
  struct Query {
    PulseConnection* connection;
    std::optional<Defaults> defaults;
  } query{&c, std::nullopt};
  auto* op = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* q = static_cast<Query*>(userdata);
        if (info) {
          q->defaults = Defaults{info->default_sink_name ? info->default_sink_name : "",
                                 info->default_source_name ? info->default_source_name : ""};
        }
        q->connection->signal();
      },
      &query);
  if (!c.finish(op)) return std::nullopt;
  return query.defaults;
}

std::optional<std::string> sink_monitor(PulseConnection& c, const std::string& sink_name,
                                        std::optional<std::uint32_t> sink_index = std::nullopt) {
  struct Query {
    PulseConnection* connection;
    std::optional<std::string> monitor;
  } query{&c, std::nullopt};
  auto callback = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (!eol && info && info->monitor_source_name) q->monitor = info->monitor_source_name;
    if (eol || !info) q->connection->signal();
  };
  auto* op = sink_index ? pa_context_get_sink_info_by_index(c.context(), *sink_index, callback, &query)
                        : pa_context_get_sink_info_by_name(c.context(), sink_name.c_str(), callback, &query);
  c.finish(op);
  return query.monitor;
}

std::optional<std::uint32_t> process_id(pa_proplist* properties) {
  const char* text = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!text) return std::nullopt;
  std::uint32_t pid = 0;
  const auto* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, pid);
  if (error != std::errc() || stop != end || pid == 0) return std::nullopt;
  return pid;
}

struct SinkInputRow {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::optional<std::uint32_t> pid;
  bool corked = false;
};

std::optional<std::vector<SinkInputRow>> list_sink_inputs(PulseConnection& c) {
  ListQuery<SinkInputRow> query{&c, {}};
  auto* op = pa_context_get_sink_input_info_list(
      c.context(),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* q = static_cast<ListQuery<SinkInputRow>*>(userdata);
        if (eol || !info) {
          q->connection->signal();
          return;
        }
        q->rows.push_back({info->index, info->sink, process_id(info->proplist), info->corked != 0});
      },
      &query);
  if (!c.finish(op)) return std::nullopt;
  return query.rows;
}

struct SourceOutputRow {
  std::uint32_t source = PA_INVALID_INDEX;
  std::optional<std::uint32_t> pid;
  bool corked = false;
};

pa_operation* start_list_source_outputs(PulseConnection& c, ListQuery<SourceOutputRow>& query) {
  return pa_context_get_source_output_info_list(
      c.context(),
      [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        auto* q = static_cast<ListQuery<SourceOutputRow>*>(userdata);
        if (eol || !info) {
          q->connection->signal();
          return;
        }
        q->rows.push_back({info->source, process_id(info->proplist), info->corked != 0});
      },
      &query);
}

// How often the server hands a record stream what it heard. Left to the server, the fragment is
// two seconds, and sound would reach the program that late; every fragment wakes the program's
// hand-over and (for call audio) reader, so a small one costs dearly while recording: at 150 ms they
// wake a third less often than at 100 ms. The event thread wakes for every block the server sends,
// at most a fragment each, and as small as the device's own pace while another program (the
// meeting app) records it with a short latency.
constexpr pa_usec_t kFragmentUs = 150'000;

// A record stream's buffer: the server's own choices but the fragment.
pa_buffer_attr record_attr(std::uint32_t fragment_bytes) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = fragment_bytes;
  return attr;
}

// Connects a record stream and waits until it runs; the error text when it does not.
Result<void, std::string> connect_record(PulseConnection& c, pa_stream* stream, const char* device,
                                         pa_stream_flags_t flags, std::uint32_t fragment_bytes) {
  const pa_buffer_attr attr = record_attr(fragment_bytes);
  if (pa_stream_connect_record(stream, device, &attr, flags) < 0) return unexpected(c.last_error());
  for (;;) {
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(state)) return unexpected(c.last_error());
    pa_threaded_mainloop_wait(c.loop());
  }
}

// --- the microphone --------------------------------------------------------------------------

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::i16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::i32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::f32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return std::nullopt;
  }
}

class PulseInputStream final : public InputStream {
 public:
  static Result<std::unique_ptr<InputStream>, std::string> create(const std::string& source,
                                                                  const InputConfig& config,
                                                                  InputCallbacks callbacks) {
    const auto format = pulse_format(config.format);
    if (!format)
      return unexpected("sample format " + config.format_name + " is not offered by the sound server");
    pa_sample_spec desc{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&desc)) return unexpected(std::string("the device's format is not valid"));
    auto connection = PulseConnection::open("Velmor microphone");
    if (!connection) return unexpected(connection.error());
    std::unique_ptr<PulseInputStream> self(
        new PulseInputStream(std::move(*connection), std::move(callbacks), desc));
    PulseConnection::Lock lock(*self->connection_);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, desc.channels, PA_CHANNEL_MAP_DEFAULT);
    self->stream_ = pa_stream_new(self->connection_->context(), "microphone", &desc, &map);
    if (!self->stream_) return unexpected(self->connection_->last_error());
    const auto fragment_bytes = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &desc));
    self->fragment_bytes_ = fragment_bytes;
    self->burst_.reserve(2 * fragment_bytes);
    self->batch_ = std::make_unique<PulseBatch>(*self->connection_, [raw = self.get()] { raw->hand_over(); });
    pa_stream_set_state_callback(self->stream_, on_state, self.get());
    pa_stream_set_read_callback(self->stream_, on_read, self.get());
    // The stream stays on this device: losing the device fails it instead of moving it.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    if (auto connected =
            connect_record(*self->connection_, self->stream_, source.c_str(), flags, fragment_bytes);
        !connected) {
      return unexpected(connected.error());
    }
    if (const auto* attr = pa_stream_get_buffer_attr(self->stream_); attr && attr->fragsize > 0)
      self->fragment_bytes_ = attr->fragsize;  // the server's own choice
    return std::unique_ptr<InputStream>(std::move(self));
  }

  ~PulseInputStream() override {
    {
      PulseConnection::Lock lock(*connection_);
      hand_over();  // the start of a fragment whose end the server still holds
      closing_ = true;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      batch_.reset();
    }
    // No callback of this stream runs once the lock above is released; the connection goes too.
    connection_.reset();
  }

  Result<void, std::string> play() override {
    PulseConnection::Lock lock(*connection_);
    auto* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); },
        connection_.get());
    if (!connection_->finish(op)) return unexpected(connection_->last_error());
    return {};
  }

 private:
  PulseInputStream(std::unique_ptr<PulseConnection> connection, InputCallbacks callbacks, pa_sample_spec desc)
      : connection_(std::move(connection)),
        callbacks_(std::move(callbacks)),
        sample_bytes_(pa_sample_size(&desc)) {}

  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    self->connection_->signal();
    const auto state = pa_stream_get_state(stream);
    if (!self->closing_ && !self->reported_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->reported_ = true;
      if (self->callbacks_.error)
        self->callbacks_.error("the input stream ended: " + self->connection_->last_error());
    }
  }

  // The server sends a fragment in several blocks, each in a callback of its own, up to a few
  // milliseconds apart. They are gathered and handed on as one buffer once a whole fragment has
  // come: the buffer is dated by its length back from the moment it is handed on, and blocks handed
  // on one by one would each claim that moment and lie on top of each other.
  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      const auto* from = static_cast<const std::byte*>(data);
      if (from) {
        self->burst_.insert(self->burst_.end(), from, from + bytes);
      } else {
        self->burst_.resize(self->burst_.size() + bytes);  // a hole in the stream: silence in its place
      }
      pa_stream_drop(stream);
    }
    if (self->burst_.size() >= self->fragment_bytes_) self->batch_->request();
  }

  void hand_over() {
    if (!closing_ && callbacks_.data && !burst_.empty())
      callbacks_.data(burst_.data(), burst_.size() / sample_bytes_);
    burst_.clear();
  }

  std::unique_ptr<PulseConnection> connection_;
  InputCallbacks callbacks_;
  std::size_t sample_bytes_;
  pa_stream* stream_ = nullptr;
  std::vector<std::byte> burst_;  // the blocks of the fragment arriving now
  std::size_t fragment_bytes_ = 0;
  std::unique_ptr<PulseBatch> batch_;
  bool closing_ = false;
  bool reported_ = false;
};

class PulseInputDevice final : public InputDevice {
 public:
  explicit PulseInputDevice(SourceRow row) : row_(std::move(row)) {}
  std::optional<std::string> name() const override {
    if (row_.description.empty()) return std::nullopt;
    return row_.description;
  }
  std::optional<std::string> id() const override { return row_.name; }
  Result<InputConfig, std::string> default_config() override {
    InputConfig config;
    config.channels = row_.desc.channels;
    config.sample_rate = row_.desc.rate;
    switch (row_.desc.format) {
      case PA_SAMPLE_S16NE:
        config.format = SampleFormat::i16;
        config.format_name = "I16";
        break;
      case PA_SAMPLE_S32NE:
        config.format = SampleFormat::i32;
        config.format_name = "I32";
        break;
      default:
        // The server converts any other format of a device to float for us.
        config.format = SampleFormat::f32;
        config.format_name = "F32";
    }
    if (config.channels == 0 || config.sample_rate == 0)
      return unexpected(std::string("the device has no format"));
    return config;
  }
  Result<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                       InputCallbacks callbacks) override {
    return PulseInputStream::create(row_.name, config, std::move(callbacks));
  }

 private:
  SourceRow row_;
};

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

// --- the loopback of what programs play --------------------------------------------------------

constexpr std::uint32_t kWholeOutput = PA_INVALID_INDEX;  // the exclude mode's one stream
constexpr std::size_t kMostPacketFrames = 960;
constexpr std::size_t kFragmentFrames = kFragmentUs * LoopbackCapture::kSampleRate / 1'000'000;
constexpr auto kSilentPacket = std::chrono::milliseconds(20);
// An output that no stream asks for a short latency renders far ahead (a null output two seconds
// at a time) and sleeps until then; a listener on its monitor that joins meanwhile hears nothing for
// as long. An output that the listener itself woke from suspension is worst: it rendered its first
// stretch before the listener was attached, so the first sound comes that late every time.
constexpr pa_usec_t kFirstFragmentWaitUs = 300'000;

class PulseLoopback final : public LoopbackCapture {
 public:
  static Result<std::unique_ptr<LoopbackCapture>, LoopbackOpenError> create(std::uint32_t pid,
                                                                            LoopbackMode mode) {
    auto connection = PulseConnection::open("Velmor call audio");
    if (!connection)
      return unexpected(LoopbackOpenError{"activating process loopback", connection.error(), false, 0, true});
    std::unique_ptr<PulseLoopback> self(new PulseLoopback(std::move(*connection), pid, mode));
    PulseConnection::Lock lock(*self->connection_);
    auto& c = *self->connection_;
    self->heard_ = std::make_unique<PulseBatch>(c, [raw = self.get()] { raw->cv_.notify_all(); });
    pa_context_set_subscribe_callback(c.context(), on_event, self.get());
    const auto mask =
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
    auto* op = pa_context_subscribe(
        c.context(), mask,
        [](pa_context*, int, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); }, &c);
    if (!c.finish(op))
      return unexpected(LoopbackOpenError{"activating process loopback", c.last_error(), false, 0, true});

    if (mode == LoopbackMode::include_tree) {
      auto inputs = list_sink_inputs(c);
      if (!inputs) {
        return unexpected(
            LoopbackOpenError{"initialising the loopback stream", c.last_error(), false, 0, false});
      }
      for (const auto& row : *inputs) self->consider(row);
    } else if (auto opened = self->follow_default_output(); !opened) {
      return unexpected(
          LoopbackOpenError{"initialising the loopback stream", opened.error(), false, 0, false});
    }
    return std::unique_ptr<LoopbackCapture>(std::move(self));
  }

  ~PulseLoopback() override {
    {
      PulseConnection::Lock lock(*connection_);
      closing_ = true;
      pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
      for (auto& [key, entry] : streams_) release(entry.stream);
      streams_.clear();
      auto* api = pa_threaded_mainloop_get_api(connection_->loop());
      for (auto& entry : entries_) {
        if (entry->first_check) api->time_free(entry->first_check);
        entry->first_check = nullptr;
      }
      heard_.reset();
    }
    connection_.reset();
  }

  void wait_for_packets(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    auto until = Steady::now() + timeout;
    if (mixer_.streams() == 0) until = std::min(until, silent_from_ + kSilentPacket);
    cv_.wait_until(lock, until, [&] { return whole_fragment(Steady::now()); });
  }

  Result<std::size_t, std::string> next_packet_frames() override {
    if (!connection_->connected()) {
      PulseConnection::Lock lock(*connection_);
      return unexpected("the sound server connection was lost: " + connection_->last_error());
    }
    std::lock_guard lock(mutex_);
    return std::min(ready(Steady::now()), kMostPacketFrames);
  }

  Result<void, std::string> read_packet(std::vector<std::byte>& bytes, PacketFlags& flags) override {
    std::lock_guard lock(mutex_);
    const auto now = Steady::now();
    const auto frames = std::min(ready(now), kMostPacketFrames);
    flags = {};
    if (mixer_.streams() == 0) {
      silent_from_ += std::chrono::microseconds(frames * 1'000'000 / kSampleRate);
      bytes.assign(frames * kFrameBytes, std::byte{0});
      flags.silent = true;
      return {};
    }
    mixer_.take(frames, mixed_);
    bytes.resize(mixed_.size() * sizeof(float));
    if (!mixed_.empty()) std::memcpy(bytes.data(), mixed_.data(), bytes.size());
    return {};
  }

 private:
  struct Entry {
    pa_stream* stream = nullptr;
    std::uint32_t sink = PA_INVALID_INDEX;
    PulseLoopback* owner = nullptr;
    std::uint32_t key = 0;
    bool heard = false;
    pa_time_event* first_check = nullptr;  // pending until the stream's first fragment is due
  };

  PulseLoopback(std::unique_ptr<PulseConnection> connection, std::uint32_t pid, LoopbackMode mode)
      : connection_(std::move(connection)), pid_(pid), mode_(mode), silent_from_(Steady::now()) {}

  // Frames to hand out now (mutex_ held). While no program of the tree plays, the capture still
  // runs, as a loopback of a silent process does: silence at the stream's own pace.
  std::size_t ready(Steady::time_point now) {
    if (mixer_.streams() > 0) {
      silent_from_ = now;
      return mixer_.ready_frames(now);
    }
    if (now < silent_from_ + kSilentPacket) return 0;
    return static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - silent_from_).count() * kSampleRate /
        1'000'000);
  }

  // Something to read now (mutex_ held). The reader dates what it reads back from the moment it
  // reads it, so it waits for a whole fragment of the streams: the server sends one in several
  // blocks, up to a few milliseconds apart, and blocks read one at a time would lie on top of each
  // other. Its bounded wait still takes the start of a fragment whose end does not come.
  bool whole_fragment(Steady::time_point now) {
    const auto frames = ready(now);
    return mixer_.streams() == 0 ? frames > 0 : frames >= kFragmentFrames;
  }

  // A playback stream appeared or changed (lock held): follow it when it belongs to the tree. This
  // runs on the event thread too, so the sink is looked up without waiting for the answer.
  void consider(const SinkInputRow& row) {
    if (mode_ != LoopbackMode::include_tree || !row.pid || !in_process_tree(pid_, *row.pid)) return;
    auto found = streams_.find(row.index);
    if (found != streams_.end() && found->second.sink == row.sink) return;
    struct Lookup {
      PulseLoopback* loopback;
      std::uint32_t sink_input;
      std::uint32_t sink;
    };
    auto* lookup = new Lookup{this, row.index, row.sink};
    auto* op = pa_context_get_sink_info_by_index(
        connection_->context(), row.sink,
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          auto* l = static_cast<Lookup*>(userdata);
          if (eol) {
            delete l;
            return;
          }
          if (!info || !info->monitor_source_name || l->loopback->closing_) return;
          auto current = l->loopback->streams_.find(l->sink_input);
          if (current != l->loopback->streams_.end()) {
            if (current->second.sink == l->sink) return;
            l->loopback->drop(l->sink_input);  // it moved to another output: follow it there
          }
          l->loopback->open_stream(l->sink_input, info->monitor_source_name, l->sink_input, l->sink);
        },
        lookup);
    if (op) {
      pa_operation_unref(op);
    } else {
      delete lookup;
    }
  }

  Result<void, std::string> follow_default_output() {
    auto defaults = server_defaults(*connection_);
    if (!defaults || defaults->sink.empty()) return unexpected(std::string("there is no output device"));
    if (defaults->sink == default_sink_ && streams_.contains(kWholeOutput)) return {};
    auto monitor = sink_monitor(*connection_, defaults->sink);
    if (!monitor) return unexpected("the output " + defaults->sink + " has no monitor");
    drop(kWholeOutput);
    default_sink_ = defaults->sink;
    return open_stream(kWholeOutput, *monitor, PA_INVALID_INDEX, PA_INVALID_INDEX);
  }

  Result<void, std::string> open_stream(std::uint32_t key, const std::string& source,
                                        std::uint32_t sink_input, std::uint32_t sink) {
    pa_sample_spec desc{PA_SAMPLE_FLOAT32NE, kSampleRate, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    auto* stream = pa_stream_new(connection_->context(), "call audio", &desc, &map);
    if (!stream) return unexpected(connection_->last_error());
    // Without the restriction to one playback stream the record stream would hear the whole
    // output, every other program on it included: such a stream is never connected.
    if (sink_input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream, sink_input) < 0) {
      auto error = connection_->last_error();
      pa_stream_unref(stream);
      return unexpected("the playback stream " + std::to_string(sink_input) +
                        " cannot be monitored alone: " + error);
    }
    auto entry = std::make_unique<Entry>(Entry{stream, sink, this, key});
    pa_stream_set_read_callback(stream, on_read, entry.get());
    pa_stream_set_state_callback(stream, on_state, entry.get());
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // Fragments as the microphone's: the first sound of a player reaches the call track while it
    // sounds.
    const pa_buffer_attr attr = record_attr(static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &desc)));
    if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
      auto error = connection_->last_error();
      release(stream);
      return unexpected(error);
    }
    {
      std::lock_guard lock(mutex_);
      mixer_.add_stream(key, Steady::now());
    }
    auto* api = pa_threaded_mainloop_get_api(connection_->loop());
    struct timeval at;
    pa_gettimeofday(&at);
    pa_timeval_add(&at, kFirstFragmentWaitUs);
    entry->first_check = api->time_new(api, &at, on_first_check, entry.get());
    entries_.push_back(std::move(entry));
    streams_[key] = *entries_.back();
    return {};
  }

  // The stream's first fragment is overdue: when its output sleeps on what it rendered ahead, the
  // output is suspended and resumed once, and starts over in the steps the stream asked for. An
  // output that stays suspended (by its user) is left so.
  static void on_first_check(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                             void* userdata) {
    auto* entry = static_cast<Entry*>(userdata);
    api->time_free(event);
    entry->first_check = nullptr;
    auto* self = entry->owner;
    if (self->closing_ || entry->heard) return;
    const auto current = self->streams_.find(entry->key);
    if (current == self->streams_.end() || current->second.stream != entry->stream) return;
    if (pa_stream_get_state(entry->stream) != PA_STREAM_READY) return;
    auto* op = pa_context_get_source_info_by_index(
        self->connection_->context(), pa_stream_get_device_index(entry->stream),
        [](pa_context* context, const pa_source_info* source, int eol, void* userdata) {
          auto* loopback = static_cast<PulseLoopback*>(userdata);
          if (eol || !source || loopback->closing_ || source->monitor_of_sink == PA_INVALID_INDEX) return;
          auto* sink_op = pa_context_get_sink_info_by_index(
              context, source->monitor_of_sink,
              [](pa_context* context, const pa_sink_info* sink, int eol, void* userdata) {
                auto* l = static_cast<PulseLoopback*>(userdata);
                if (eol || !sink || l->closing_ || sink->state == PA_SINK_SUSPENDED) return;
                // Stopped for a moment, an output that plays would break off what someone hears:
                // only an idle one, or a null output that nobody hears, is woken.
                const bool null_output = sink->driver && std::string_view(sink->driver).find("null-sink") !=
                                                             std::string_view::npos;
                if (sink->state == PA_SINK_RUNNING && !null_output) return;
                log::info(kLoopbackLog, "call loopback: the output {} sent nothing yet, waking it",
                          sink->name);
                for (int suspend : {1, 0}) {
                  if (auto* wake =
                          pa_context_suspend_sink_by_index(context, sink->index, suspend, nullptr, nullptr))
                    pa_operation_unref(wake);
                }
              },
              loopback);
          if (sink_op) pa_operation_unref(sink_op);
        },
        self);
    if (op) pa_operation_unref(op);
  }

  void drop(std::uint32_t key) {
    auto found = streams_.find(key);
    if (found == streams_.end()) return;
    release(found->second.stream);
    streams_.erase(found);
    std::lock_guard lock(mutex_);
    mixer_.remove_stream(key);
  }

  static void release(pa_stream* stream) {
    if (!stream) return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* entry = static_cast<Entry*>(userdata);
    auto* self = entry->owner;
    bool whole = false;
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      const auto frames = bytes / kFrameBytes;
      entry->heard = true;
      {
        std::lock_guard lock(self->mutex_);
        if (data) {
          self->mixer_.append(entry->key, static_cast<const float*>(data), frames, Steady::now());
        } else {
          self->silence_.assign(frames * 2, 0.0f);  // a hole in the stream
          self->mixer_.append(entry->key, self->silence_.data(), frames, Steady::now());
        }
        whole = self->whole_fragment(Steady::now());
      }
      pa_stream_drop(stream);
    }
    // The reader hears of a fragment once, when all its blocks of every stream are in the mixer.
    if (whole) self->heard_->request();
  }

  static void on_state(pa_stream* stream, void* userdata) {
    auto* entry = static_cast<Entry*>(userdata);
    const auto state = pa_stream_get_state(stream);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    // The playback stream went away (its program ended or paused for good): stop following it.
    std::lock_guard lock(entry->owner->mutex_);
    entry->owner->mixer_.remove_stream(entry->key);
  }

  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                       void* userdata) {
    auto* self = static_cast<PulseLoopback*>(userdata);
    if (self->closing_) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && self->mode_ == LoopbackMode::include_tree) {
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        self->drop(index);
        return;
      }
      auto* op = pa_context_get_sink_input_info(
          context, index,
          [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
            auto* loopback = static_cast<PulseLoopback*>(userdata);
            if (eol || !info || loopback->closing_) return;
            loopback->consider({info->index, info->sink, process_id(info->proplist), info->corked != 0});
          },
          self);
      if (op) pa_operation_unref(op);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && self->mode_ == LoopbackMode::exclude_tree) {
      auto* op = pa_context_get_server_info(
          context,
          [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* loopback = static_cast<PulseLoopback*>(userdata);
            if (!info || loopback->closing_ || !info->default_sink_name) return;
            if (info->default_sink_name == loopback->default_sink_) return;
            // Sinks are looked up again on the next event; here only the stream is rebuilt.
            auto* sink_op = pa_context_get_sink_info_by_name(
                loopback->connection_->context(), info->default_sink_name,
                [](pa_context*, const pa_sink_info* sink, int eol, void* userdata) {
                  auto* l = static_cast<PulseLoopback*>(userdata);
                  if (eol || !sink || l->closing_ || !sink->monitor_source_name) return;
                  l->drop(kWholeOutput);
                  l->default_sink_ = sink->name;
                  l->open_stream(kWholeOutput, sink->monitor_source_name, PA_INVALID_INDEX, PA_INVALID_INDEX);
                },
                loopback);
            if (sink_op) pa_operation_unref(sink_op);
          },
          self);
      if (op) pa_operation_unref(op);
    }
  }

  std::unique_ptr<PulseConnection> connection_;
  std::uint32_t pid_;
  LoopbackMode mode_;
  bool closing_ = false;
  std::string default_sink_;
  std::map<std::uint32_t, Entry> streams_;       // by sink-input index (or kWholeOutput)
  std::vector<std::unique_ptr<Entry>> entries_;  // the callbacks' user data, kept until the end

  std::mutex mutex_;  // the mixer, shared by the event thread and the reader
  std::condition_variable cv_;
  std::unique_ptr<PulseBatch> heard_;  // wakes the reader
  // The streams of one output arrive in step, a fragment at a time: one is held back for as long
  // as two of its fragments before what the others have goes out without it.
  LoopbackMixer mixer_{
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(2 * kFragmentUs))};
  std::vector<float> silence_;
  std::vector<float> mixed_;
  Steady::time_point silent_from_;  // where the silence handed out so far ends
};

}  // namespace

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
    if (row.name == wanted && !row.monitor) return std::make_unique<PulseInputDevice>(row);
  }
  return unexpected(missing);
}

Result<std::unique_ptr<DeviceWatch>, std::string> PulseAudio::watch_defaults(
    std::function<void(DefaultDeviceChange)> on_change) {
  return PulseWatch::create(std::move(on_change));
}

Result<std::unique_ptr<LoopbackCapture>, LoopbackOpenError> PulseAudio::open_loopback(std::uint32_t pid,
                                                                                      LoopbackMode mode) {
  return PulseLoopback::create(pid, mode);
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

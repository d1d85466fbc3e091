#include <condition_variable>
#include <cstring>
#include <map>
#include <string_view>

#include "platform/linux/proc_processes.h"
#include "platform/linux/pulse_internal.h"
#include "platform/linux/pulse_mixer.h"
#include "util/log.h"

namespace velmor::platform {
namespace {

using Steady = std::chrono::steady_clock;

constexpr log::Target kLoopbackLog{"velmor_desktop_lib::platform::audio::loopback"};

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

Result<std::unique_ptr<LoopbackCapture>, LoopbackOpenError> open_pulse_loopback(std::uint32_t pid,
                                                                                LoopbackMode mode) {
  return PulseLoopback::create(pid, mode);
}

}  // namespace velmor::platform

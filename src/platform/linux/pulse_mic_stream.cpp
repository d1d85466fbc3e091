#include <cstddef>
#include <vector>

#include "platform/linux/pulse_internal.h"

namespace velmor::platform {
namespace {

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

}  // namespace

std::unique_ptr<InputDevice> make_pulse_input_device(SourceRow row) {
  return std::make_unique<PulseInputDevice>(std::move(row));
}

}  // namespace velmor::platform

#include "platform/fake/fake_audio.h"

#include <algorithm>
#include <cstring>

namespace velmor::platform {

struct FakeLoopbackState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<std::vector<float>, PacketFlags>> packets;
  std::optional<std::string> error;
};

struct FakeAudio::State {
  struct Stream {
    std::uint64_t key = 0;
    std::string device_id;
    InputCallbacks callbacks;
    bool playing = false;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<FakeInputDeviceSpec> devices;
  std::optional<std::string> default_id;
  bool fail_list = false;
  std::optional<std::string> watch_error;
  std::function<void(const std::string&)> build_hook;
  std::vector<Stream> streams;
  std::uint64_t next_key = 1;
  int built = 0;
  std::map<std::uint64_t, std::function<void(DefaultDeviceChange)>> watchers;
  LoopbackOpener loopback_opener;
  std::vector<std::weak_ptr<FakeLoopbackState>> loopbacks;
  int loopbacks_opened = 0;
  std::optional<std::pair<std::uint32_t, LoopbackMode>> last_target;
  SessionScan render_sessions;
  int render_scans = 0;
  int capture_scans = 0;
  SessionScan capture_sessions;

  const FakeInputDeviceSpec* device(const std::string& id) const {
    for (const auto& d : devices)
      if (d.id == id) return &d;
    return nullptr;
  }
  void report(DefaultDeviceChange change) {
    for (auto& [key, watcher] : watchers) watcher(change);
  }
};

namespace {

class FakeStream final : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeAudio::State> state, std::uint64_t key,
             std::optional<std::string> play_error)
      : state_(std::move(state)), key_(key), play_error_(std::move(play_error)) {}
  ~FakeStream() override {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->streams, [&](const auto& s) { return s.key == key_; });
    state_->changed.notify_all();
  }
  Result<void, std::string> play() override {
    if (play_error_) return unexpected(*play_error_);
    std::lock_guard lock(state_->mutex);
    for (auto& s : state_->streams)
      if (s.key == key_) s.playing = true;
    state_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<FakeAudio::State> state_;
  std::uint64_t key_;
  std::optional<std::string> play_error_;
};

class FakeDevice final : public InputDevice {
 public:
  FakeDevice(std::shared_ptr<FakeAudio::State> state, FakeInputDeviceSpec desc)
      : state_(std::move(state)), spec_(std::move(desc)) {}
  std::optional<std::string> name() const override { return spec_.name; }
  std::optional<std::string> id() const override { return spec_.id; }
  Result<InputConfig, std::string> default_config() override { return spec_.config; }
  Result<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig&,
                                                                       InputCallbacks callbacks) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(state_->mutex);
      hook = state_->build_hook;
    }
    if (hook) hook(spec_.id);
    if (spec_.build_error) return unexpected(*spec_.build_error);
    std::lock_guard lock(state_->mutex);
    auto key = state_->next_key++;
    state_->streams.push_back({key, spec_.id, std::move(callbacks), false});
    ++state_->built;
    return std::make_unique<FakeStream>(state_, key, spec_.play_error);
  }

 private:
  std::shared_ptr<FakeAudio::State> state_;
  FakeInputDeviceSpec spec_;
};

class FakeWatch final : public DeviceWatch {
 public:
  FakeWatch(std::shared_ptr<FakeAudio::State> state, std::uint64_t key)
      : state_(std::move(state)), key_(key) {}
  ~FakeWatch() override {
    std::lock_guard lock(state_->mutex);
    state_->watchers.erase(key_);
  }

 private:
  std::shared_ptr<FakeAudio::State> state_;
  std::uint64_t key_;
};

class FakeLoopback final : public LoopbackCapture {
 public:
  explicit FakeLoopback(std::shared_ptr<FakeLoopbackState> state) : state_(std::move(state)) {}
  void wait_for_packets(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [&] { return !state_->packets.empty() || state_->error.has_value(); });
  }
  Result<std::size_t, std::string> next_packet_frames() override {
    std::lock_guard lock(state_->mutex);
    if (state_->error) return unexpected(*state_->error);
    return state_->packets.empty() ? 0 : state_->packets.front().first.size() / 2;
  }
  Result<void, std::string> read_packet(std::vector<std::byte>& bytes, PacketFlags& flags) override {
    std::lock_guard lock(state_->mutex);
    if (state_->error) return unexpected(*state_->error);
    if (state_->packets.empty()) return unexpected(std::string("no packet"));
    auto& [frames, packet_flags] = state_->packets.front();
    bytes.resize(frames.size() * sizeof(float));
    if (!frames.empty()) std::memcpy(bytes.data(), frames.data(), bytes.size());
    flags = packet_flags;
    state_->packets.pop_front();
    return {};
  }

 private:
  std::shared_ptr<FakeLoopbackState> state_;
};

}  // namespace

FakeAudio::FakeAudio() : state_(std::make_shared<State>()) {}
FakeAudio::~FakeAudio() = default;

void FakeAudio::add_device(FakeInputDeviceSpec desc) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->devices, [&](const auto& d) { return d.id == desc.id; });
  state_->devices.push_back(std::move(desc));
}

void FakeAudio::remove_device(const std::string& id, const std::string& error) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->devices, [&](const auto& d) { return d.id == id; });
  for (auto& s : state_->streams)
    if (s.device_id == id && s.playing && s.callbacks.error) s.callbacks.error(error);
}

void FakeAudio::set_default_input(std::optional<std::string> id) {
  std::lock_guard lock(state_->mutex);
  state_->default_id = std::move(id);
  state_->report(DefaultDeviceChange::input_changed);
}

void FakeAudio::report_output_change() {
  std::lock_guard lock(state_->mutex);
  state_->report(DefaultDeviceChange::output_changed);
}

void FakeAudio::report_server_return() {
  std::lock_guard lock(state_->mutex);
  state_->report(DefaultDeviceChange::server_returned);
}

void FakeAudio::fail_device_list(bool fail) {
  std::lock_guard lock(state_->mutex);
  state_->fail_list = fail;
}

void FakeAudio::fail_watch(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->watch_error = std::move(error);
}

void FakeAudio::set_build_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->build_hook = std::move(hook);
}

int FakeAudio::feed(const std::string& id, const void* samples, std::size_t count) {
  std::lock_guard lock(state_->mutex);
  int fed = 0;
  for (auto& s : state_->streams) {
    if (s.device_id == id && s.playing && s.callbacks.data) {
      s.callbacks.data(samples, count);
      ++fed;
    }
  }
  return fed;
}

int FakeAudio::feed_f32(const std::string& id, const std::vector<float>& samples) {
  return feed(id, samples.data(), samples.size());
}

int FakeAudio::break_streams(const std::string& id, const std::string& error) {
  std::lock_guard lock(state_->mutex);
  int broken = 0;
  for (auto& s : state_->streams) {
    if (s.device_id == id && s.playing && s.callbacks.error) {
      s.callbacks.error(error);
      ++broken;
    }
  }
  return broken;
}

int FakeAudio::playing_streams(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(std::count_if(state_->streams.begin(), state_->streams.end(),
                                        [&](const auto& s) { return s.device_id == id && s.playing; }));
}

int FakeAudio::playing_streams() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(
      std::count_if(state_->streams.begin(), state_->streams.end(), [](const auto& s) { return s.playing; }));
}

int FakeAudio::streams_built() const {
  std::lock_guard lock(state_->mutex);
  return state_->built;
}

bool FakeAudio::wait_playing(const std::string& id, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return std::count_if(state_->streams.begin(), state_->streams.end(),
                         [&](const auto& s) { return s.device_id == id && s.playing; }) == count;
  });
}

void FakeAudio::set_loopback_opener(LoopbackOpener opener) {
  std::lock_guard lock(state_->mutex);
  state_->loopback_opener = std::move(opener);
}

std::unique_ptr<LoopbackCapture> FakeAudio::make_loopback() {
  auto loopback = std::make_shared<FakeLoopbackState>();
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->loopbacks, [](const auto& weak) { return weak.expired(); });
  state_->loopbacks.push_back(loopback);
  return std::make_unique<FakeLoopback>(loopback);
}

void FakeAudio::push_packet(std::vector<float> stereo_frames, PacketFlags flags) {
  std::lock_guard lock(state_->mutex);
  for (auto& weak : state_->loopbacks) {
    if (auto loopback = weak.lock()) {
      std::lock_guard inner(loopback->mutex);
      loopback->packets.emplace_back(stereo_frames, flags);
      loopback->cv.notify_all();
    }
  }
}

void FakeAudio::break_loopback(const std::string& error) {
  std::lock_guard lock(state_->mutex);
  for (auto& weak : state_->loopbacks) {
    if (auto loopback = weak.lock()) {
      std::lock_guard inner(loopback->mutex);
      loopback->error = error;
      loopback->cv.notify_all();
    }
  }
}

int FakeAudio::loopbacks_open() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(std::count_if(state_->loopbacks.begin(), state_->loopbacks.end(),
                                        [](const auto& weak) { return !weak.expired(); }));
}

int FakeAudio::loopbacks_opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->loopbacks_opened;
}

std::optional<std::pair<std::uint32_t, LoopbackMode>> FakeAudio::last_loopback_target() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_target;
}

void FakeAudio::set_sessions(Flow flow, SessionScan scan) {
  std::lock_guard lock(state_->mutex);
  (flow == Flow::render ? state_->render_sessions : state_->capture_sessions) = std::move(scan);
}

Result<std::vector<InputDeviceInfo>, std::string> FakeAudio::input_devices() {
  std::lock_guard lock(state_->mutex);
  if (state_->fail_list) return unexpected(std::string("the device list is not available"));
  std::vector<InputDeviceInfo> list;
  for (const auto& d : state_->devices) list.push_back({d.id, d.name.value_or("")});
  return list;
}

std::optional<std::string> FakeAudio::default_input_id() {
  std::lock_guard lock(state_->mutex);
  if (state_->default_id && state_->device(*state_->default_id)) return state_->default_id;
  return std::nullopt;
}

Result<std::unique_ptr<InputDevice>, LookupError> FakeAudio::find_input(
    const std::optional<std::string>& id) {
  std::lock_guard lock(state_->mutex);
  const FakeInputDeviceSpec* desc = nullptr;
  if (id) {
    desc = state_->device(*id);
    if (!desc) return unexpected(LookupError::not_connected);
  } else {
    if (state_->default_id) desc = state_->device(*state_->default_id);
    if (!desc) return unexpected(LookupError::no_default);
  }
  return std::make_unique<FakeDevice>(state_, *desc);
}

Result<std::unique_ptr<DeviceWatch>, std::string> FakeAudio::watch_defaults(
    std::function<void(DefaultDeviceChange)> on_change) {
  std::lock_guard lock(state_->mutex);
  if (state_->watch_error) return unexpected(*state_->watch_error);
  auto key = state_->next_key++;
  state_->watchers.emplace(key, std::move(on_change));
  return std::make_unique<FakeWatch>(state_, key);
}

Result<std::unique_ptr<LoopbackCapture>, LoopbackOpenError> FakeAudio::open_loopback(std::uint32_t pid,
                                                                                     LoopbackMode mode) {
  LoopbackOpener opener;
  {
    std::lock_guard lock(state_->mutex);
    state_->last_target = std::pair{pid, mode};
    ++state_->loopbacks_opened;
    opener = state_->loopback_opener;
  }
  if (opener) return opener(pid, mode);
  return make_loopback();
}

SessionScan FakeAudio::audio_sessions(Flow flow) {
  std::lock_guard lock(state_->mutex);
  ++(flow == Flow::render ? state_->render_scans : state_->capture_scans);
  return flow == Flow::render ? state_->render_sessions : state_->capture_sessions;
}

int FakeAudio::session_scans(Flow flow) const {
  std::lock_guard lock(state_->mutex);
  return flow == Flow::render ? state_->render_scans : state_->capture_scans;
}

}  // namespace velmor::platform

#include "capture/call_source.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "util/log.h"
#include "util/sync.h"
#include "util/thread.h"

namespace velmor::capture {
namespace {

using loopback::Handle;
using loopback::HandlePtr;

// The targets keep the names that existing log filters already select.
constexpr log::Target kLiveLog{"velmor_desktop_lib::capture::windows::live"};
constexpr log::Target kLoopbackLog{"velmor_desktop_lib::capture::windows::loopback"};
using Steady = std::chrono::steady_clock;

constexpr int kMostClimbs = 32;
// Process ids below this are the kernel's own (none, init, kthreadd and their like): never an
// app's parent worth climbing to.
constexpr std::uint32_t kFirstUserPid = 5;

// Parents the walk never climbs into: shells, terminals and system processes. Executable names
// are compared in lower case.
constexpr std::array<std::string_view, 22> kStopParents = {
    // shells
    "sh", "bash", "dash", "zsh", "fish", "ksh", "tcsh", "csh",
    // the system and log-in sessions
    "init", "systemd", "sshd", "login", "sudo", "su", "dbus-daemon", "gnome-shell",
    // terminals
    "tmux", "screen", "xterm", "konsole", "gnome-terminal-server", "xfce4-terminal"};

std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

const platform::ProcessEntry* find_process(const platform::ProcessScan& snapshot, std::uint32_t pid) {
  for (const auto& entry : snapshot.processes)
    if (entry.pid == pid) return &entry;
  return nullptr;
}

// The reader's first word: nothing for success, else why the loopback did not open.
using ReaderAnswer = Channel<std::optional<platform::LoopbackOpenError>>;

void read_packets(platform::LoopbackCapture& capture, pump::PumpHandle& pump, const Clock& clock,
                  Handle::Shared& shared, std::chrono::milliseconds packet_wait) {
  std::vector<std::byte> bytes;
  std::vector<float> mono;
  std::vector<std::size_t> counts;
  while (!shared.stop.load()) {
    capture.wait_for_packets(packet_wait);
    mono.clear();
    counts.clear();
    for (;;) {
      auto frames = capture.next_packet_frames();
      if (!frames) {
        log::warn(kLoopbackLog, "call loopback: the packet size could not be read: {}", frames.error());
        shared.failed.store(true);
        return;
      }
      if (*frames == 0) break;
      platform::PacketFlags flags;
      if (auto read = capture.read_packet(bytes, flags); !read) {
        log::warn(kLoopbackLog, "call loopback: reading a packet failed: {}", read.error());
        shared.failed.store(true);
        return;
      }
      if (flags.discontinuity) log::debug(kLoopbackLog, "call loopback: a packet follows a discontinuity");
      const auto before = mono.size();
      loopback::append_mono(bytes, flags.silent, mono);
      counts.push_back(mono.size() - before);
    }
    if (counts.empty()) continue;
    const auto now = clock.mono_ms();
    std::size_t offset = 0;
    const pump::PumpHandle::Batch batch(pump);  // the pump wakes once for the read's packets
    for (auto count : counts) {
      const auto at = loopback::packet_time(now, mono.size() - offset);
      pump.push_chunk(std::span<const float>(mono.data() + offset, count),
                      platform::LoopbackCapture::kSampleRate, at);
      offset += count;
    }
  }
}

// The thread "velmor-call-loopback": opens, reads and finally releases the capture, all here.
void run_reader(std::shared_ptr<platform::Audio> audio, loopback::Target target,
                std::shared_ptr<pump::PumpHandle> pump, std::shared_ptr<Clock> clock,
                std::shared_ptr<Handle::Shared> shared, std::shared_ptr<ReaderAnswer> answer,
                std::chrono::milliseconds packet_wait) {
  auto opened = audio->open_loopback(target.pid, target.mode);
  if (!opened) {
    answer->try_send(opened.error());
    return;
  }
  auto capture = std::move(*opened);
  if (shared->stop.load()) return;  // the opener gave up; the capture is released here
  answer->try_send(std::nullopt);
  read_packets(*capture, *pump, *clock, *shared, packet_wait);
}

}  // namespace

// The worker reads the target at every restart; a retarget also asks it to open the loopback
// again at once.
struct CallTargetCell {
  std::optional<CallTarget> current() const {
    std::lock_guard lock(mutex);
    return target;
  }
  void move_to(CallTarget next) {
    std::lock_guard lock(mutex);
    target = std::move(next);
    moved = true;
  }
  std::optional<CallTarget> take_move() {
    std::lock_guard lock(mutex);
    if (!std::exchange(moved, false)) return std::nullopt;
    return target;
  }

  mutable std::mutex mutex;
  std::optional<CallTarget> target;
  bool moved = false;
};

namespace {

struct CallWorker {
  HandlePtr first;
  std::shared_ptr<CallTargetCell> target;
  loopback::StartContext context;
  std::shared_ptr<platform::Processes> processes;
  std::shared_ptr<SourceHealth> health;
  std::shared_ptr<DeliveryVerdict> verdict;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<RestartGate> gate;
  SourceTimings timings;
  std::shared_ptr<Notify> wake;  // the reader's end, the server's return or the stop
};

void release(HandlePtr& handle) {
  if (!handle) return;
  worker::release_audio_objects("call loopback", [&] {
    auto taken = std::move(handle);
    taken->close();
  });
}

Result<HandlePtr, CaptureError> open_again(const loopback::StartContext& context,
                                           platform::Processes& processes,
                                           const std::optional<CallTarget>& target) {
  const auto snapshot = processes.process_list();
  return loopback::start(context, loopback::target_for(target, snapshot, processes.own_pid()));
}

// The call moved to another process: the loopback of the old tree (whose process may be gone, so
// that it hears nothing while reading on) makes way for one of the new tree. When that does not
// open, the track has no input and the usual restart takes over, with the new target.
void follow_call(CallWorker& w, const CallTarget& moved, HandlePtr& current, Steady::time_point& next_scan) {
  const auto next = loopback::target_for(moved, w.processes->process_list(), w.processes->own_pid());
  if (current && current->target() == next) return;
  log::info(kLiveLog, "call audio: the call moved to process {}, following it", moved.pid);
  auto& clock = *w.context.clock;
  const bool had_input = current && !current->dead();
  release(current);
  auto opened = loopback::start(w.context, next);
  if (!opened) {
    log::warn(kLiveLog, "call audio: the loopback could not follow the call: {}", opened.error().text());
    if (had_input) w.health->input_gone(clock.mono_ms());
    return;
  }
  current = std::move(*opened);
  if (!had_input) w.health->input_back(clock.mono_ms());
  w.health->lost.store(false);
  next_scan = Steady::now() + w.timings.session_scan;
}

void run_worker(CallWorker& w) {
  HandlePtr current = std::move(w.first);
  const StopTest stop_test = [stop = w.stop] { return stop->load(); };
  auto job =
      std::make_shared<OpenJob<HandlePtr>>([context = w.context, processes = w.processes, target = w.target] {
        return open_again(context, *processes, target->current());
      });
  auto next_scan = Steady::now() + w.timings.session_scan;
  bool gave_up = false;
  auto& clock = *w.context.clock;
  // Only the server's return matters here: the loopback follows the default output by itself.
  auto server_back = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<platform::DeviceWatch> watch;
  if (auto watching =
          w.context.audio->watch_defaults([server_back, wake = w.wake](platform::DefaultDeviceChange change) {
            if (change != platform::DefaultDeviceChange::server_returned) return;
            server_back->store(true);
            wake->notify();
          })) {
    watch = std::move(*watching);
  } else {
    log::warn(kLiveLog, "call audio: cannot follow the sound server: {}", watching.error());
  }

  for (;;) {
    if (w.stop->load()) break;
    // The scan of playback sessions is the only thing that falls due; a loopback that ends, the
    // server's return or the stop wakes the worker at once.
    auto until = Steady::now() + w.timings.idle_wait;
    if (current && !gave_up) until = std::min(until, next_scan);
    w.wake->wait_for(std::stop_token{}, std::max(until - Steady::now(), Steady::duration::zero()));
    if (w.stop->load()) break;
    const bool returned = server_back->exchange(false);
    if (gave_up && returned && w.gate->rearm()) {
      log::info(kLiveLog, "call audio: the sound server is back, opening the call loopback again");
      gave_up = false;
    }
    if (auto moved = w.target->take_move()) {
      // A run that gave up on the old process gets a full budget for the new one.
      if (gave_up && w.gate->rearm()) gave_up = false;
      if (!gave_up) follow_call(w, *moved, current, next_scan);
    }
    if (gave_up) continue;
    const bool dead = !current || current->dead();
    if (current && Steady::now() >= next_scan) {
      next_scan = Steady::now() + w.timings.session_scan;
      const auto sessions = w.context.audio->audio_sessions(platform::Flow::render);
      // Only the loopback's own tree is asked for: the filter looks no further, and on a steady
      // desktop that costs one listing of the processes instead of reading every one each second.
      const std::array roots{current->target().pid};
      const auto snapshot = w.processes->descendants(roots);
      const bool active = loopback::tree_is_playing(current->target(), sessions, snapshot);
      w.verdict->note_playing(active, clock.mono_ms());
    }
    if (!dead) continue;
    auto request = w.gate->begin();
    if (!request) continue;  // the source is stopping
    if (current) w.health->input_gone(clock.mono_ms());
    release(current);
    auto outcome =
        restart_source<HandlePtr>(*w.gate, w.timings.policy.attempt_deadline, *request, job, stop_test);
    if (auto* opened = std::get_if<HandlePtr>(&outcome)) {
      current = std::move(*opened);
      w.health->input_back(clock.mono_ms());
      w.health->restart_count.fetch_add(1);
      w.health->lost.store(false);
      next_scan = Steady::now() + w.timings.session_scan;
    } else if (auto* failure = std::get_if<RestartFailure>(&outcome)) {
      // The status says so before the log does: whoever reads the line then finds the track lost.
      w.health->lost.store(true);
      log::error(kLiveLog, "call audio gave up: {}", failure_name(*failure));
      w.verdict->settle(clock.mono_ms());
      gave_up = true;
    } else {
      break;
    }
  }
  release(current);
  watch.reset();
}

}  // namespace

namespace loopback {

Target target_for(const std::optional<CallTarget>& call, const platform::ProcessScan& snapshot,
                  std::uint32_t own_pid) {
  if (!call) return {own_pid, platform::LoopbackMode::exclude_tree};
  std::uint32_t current = call->pid;
  std::vector<std::uint32_t> chain{current};
  for (int step = 0; step < kMostClimbs; ++step) {
    const auto* entry = find_process(snapshot, current);
    if (!entry) break;
    const auto parent = entry->parent_pid;
    if (parent < kFirstUserPid) break;
    if (std::find(chain.begin(), chain.end(), parent) != chain.end()) break;
    const auto* parent_entry = find_process(snapshot, parent);
    if (!entry->exe_name || !parent_entry || !parent_entry->exe_name) break;
    const auto name = lower_ascii(*entry->exe_name);
    const auto parent_name = lower_ascii(*parent_entry->exe_name);
    if (std::find(kStopParents.begin(), kStopParents.end(), parent_name) != kStopParents.end()) break;
    if (name != parent_name) break;
    chain.push_back(parent);
    current = parent;
  }
  return {current, platform::LoopbackMode::include_tree};
}

std::vector<std::uint32_t> process_tree(std::uint32_t root, const platform::ProcessScan& snapshot) {
  std::vector<std::uint32_t> tree{root};
  std::unordered_set<std::uint32_t> in_tree{root};
  for (bool added = true; added;) {
    added = false;
    for (const auto& entry : snapshot.processes) {
      if (!in_tree.contains(entry.pid) && in_tree.contains(entry.parent_pid)) {
        in_tree.insert(entry.pid);
        tree.push_back(entry.pid);
        added = true;
      }
    }
  }
  return tree;
}

bool tree_is_playing(const Target& target, const platform::SessionScan& sessions,
                     const platform::ProcessScan& snapshot) {
  const auto tree = process_tree(target.pid, snapshot);
  for (const auto& session : sessions.sessions) {
    if (session.pid == 0 || !session.active) continue;
    const bool inside = std::find(tree.begin(), tree.end(), session.pid) != tree.end();
    if (inside == (target.mode == platform::LoopbackMode::include_tree)) return true;
  }
  return false;
}

void append_mono(std::span<const std::byte> bytes, bool silent, std::vector<float>& mono) {
  const std::size_t frames = bytes.size() / platform::LoopbackCapture::kFrameBytes;
  if (silent) {
    mono.insert(mono.end(), frames, 0.0f);
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    float channels[2];
    std::memcpy(channels, bytes.data() + f * platform::LoopbackCapture::kFrameBytes, sizeof(channels));
    mono.push_back((channels[0] + channels[1]) * 0.5f);
  }
}

Handle::Handle(std::shared_ptr<Shared> shared, std::shared_ptr<pump::PumpHandle> pump, std::thread reader,
               Target target)
    : shared_(std::move(shared)), pump_(std::move(pump)), reader_(std::move(reader)), target_(target) {}

Handle::~Handle() {
  try {
    close();
  } catch (...) {
    // The worker releases loopbacks through close(), where a failure is logged.
  }
}

void Handle::close() {
  shared_->stop.store(true);
  if (reader_.joinable()) reader_.join();
  pump_.reset();
}

bool Handle::dead() const {
  return shared_->failed.load() || (!shared_->stop.load() && shared_->finished.load());
}

std::uint64_t packet_time(std::uint64_t now_ms, std::size_t samples_from_here) {
  const auto span =
      static_cast<std::uint64_t>(samples_from_here) * 1000 / platform::LoopbackCapture::kSampleRate;
  return span > now_ms ? 0 : now_ms - span;
}

Result<HandlePtr, CaptureError> start(const StartContext& context, Target target) {
  std::shared_ptr<pump::PumpHandle> pump =
      TRY(pump::start_pump(Track::call, context.slot, context.delivery, context.clock, pump::kRingSamples));
  auto shared = std::make_shared<Handle::Shared>();
  auto answer = std::make_shared<ReaderAnswer>();
  std::thread reader;
  try {
    reader = std::thread([audio = context.audio, target, pump, clock = context.clock, shared, answer,
                          packet_wait = context.packet_wait, wake = context.wake]() mutable {
      set_current_thread_name("velmor-call-loopback");
      try {
        run_reader(std::move(audio), target, std::move(pump), std::move(clock), shared, answer, packet_wait);
      } catch (const std::exception& error) {
        log::error(kLoopbackLog, "call loopback: the reader ended by an exception: {}", error.what());
      } catch (...) {
        log::error(kLoopbackLog, "call loopback: the reader ended by an exception");
      }
      shared->finished.store(true);
      answer->close();
      if (wake) wake->notify();
    });
  } catch (const std::system_error& error) {
    return unexpected(
        CaptureError::start_failed(std::string("no thread for the call loopback: ") + error.what()));
  }

  auto reply = answer->recv_for(context.answer_deadline);
  if (!reply && answer->closed()) reply = answer->try_recv();
  if (reply && !*reply) return std::make_unique<Handle>(shared, std::move(pump), std::move(reader), target);
  if (reply) {
    reader.join();
    const auto& error = **reply;
    return unexpected(CaptureError::start_failed(error.stage + ": " + error.cause));
  }
  if (answer->closed()) {
    reader.join();
    return unexpected(CaptureError::start_failed("the call loopback thread panicked while opening"));
  }
  // The reader stops and releases what it opened once it sees the flag; nobody waits for it.
  shared->stop.store(true);
  reader.detach();
  return unexpected(CaptureError::no_answer("activating the call loopback"));
}

}  // namespace loopback

CallSource::CallSource(std::shared_ptr<platform::Audio> audio, std::shared_ptr<platform::Processes> processes,
                       std::shared_ptr<Clock> clock, SourceTimings timings)
    : audio_(std::move(audio)),
      processes_(std::move(processes)),
      clock_(std::move(clock)),
      timings_(timings) {}

CallSource::~CallSource() { stop(); }

CallSource::Records CallSource::records() const {
  std::lock_guard lock(records_mutex_);
  return records_;
}

Result<void, CaptureError> CallSource::start(std::optional<CallTarget> target, ChunkSink sink) {
  if (running_) return unexpected(CaptureError::start_failed("already running"));
  Records fresh;
  {
    std::lock_guard lock(records_mutex_);
    records_ = fresh;
  }
  slot_ = std::make_shared<SinkSlot>(std::move(sink));
  auto fail = [&](CaptureError error) -> Result<void, CaptureError> {
    fresh.health->lost.store(true);
    auto slot = std::move(slot_);
    pump::wait_delivery(*slot, timings_.slot_close);
    return unexpected(std::move(error));
  };

  auto wake = std::make_shared<Notify>();
  loopback::StartContext context{
      audio_, slot_, fresh.delivery, clock_, timings_.open_deadline, timings_.packet_wait, wake};
  auto first = open_again(context, *processes_, target);
  if (!first) return fail(first.error());

  auto gate = std::make_shared<RestartGate>(timings_.policy);
  gate->arm();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<EndSignal>();
  auto cell = std::make_shared<CallTargetCell>();
  cell->target = std::move(target);
  auto worker = std::make_shared<CallWorker>(CallWorker{
      std::move(*first), cell, context, processes_, fresh.health, fresh.verdict, stop, gate, timings_, wake});
  std::thread thread;
  try {
    thread = std::thread([worker, end] {
      set_current_thread_name("velmor-call-worker");
      EndGuard signal_end(end);
      try {
        run_worker(*worker);
      } catch (...) {
        log::error(kLiveLog, "call audio: the worker panicked; the call track is lost");
        worker->health->lost.store(true);
        worker->verdict->settle(worker->context.clock->mono_ms());
      }
    });
  } catch (const std::system_error& error) {
    release(worker->first);
    return fail(CaptureError::start_failed(std::string("no thread for the call loopback: ") + error.what()));
  }
  running_ = WorkerHandle{end, stop, gate, std::move(thread), wake};
  target_ = std::move(cell);
  return {};
}

void CallSource::retarget(CallTarget target) {
  if (!running_ || !target_ || !target_->current()) return;
  target_->move_to(std::move(target));
  running_->wake->notify();
}

void CallSource::stop() {
  target_.reset();
  if (running_) {
    auto handle = std::move(*running_);
    running_.reset();
    if (!stop_worker(std::move(handle), timings_.worker_stop)) {
      log::warn(kLiveLog, "call audio: the worker did not end in time and was left behind");
      records().health->lost.store(true);
    }
  }
  if (slot_) {
    auto slot = std::move(slot_);
    pump::wait_delivery(*slot, timings_.slot_close);
  }
}

SourceStatus CallSource::status() const {
  auto current = records();
  return read_status(*clock_, *current.delivery, *current.health);
}

bool CallSource::silence_probe() const { return records().verdict->silent(clock_->mono_ms()); }

}  // namespace velmor::capture

#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/commands.h"
#include "runtime/recent.h"
#include "session/controller.h"
#include "util/clock.h"
#include "util/sync.h"

// The recording-controller loop: the only code that touches the current recording.
namespace velmor::runtime {

// What the loop needs of the session controller; the program hands over the real one, the
// loop's tests a scripted one.
class ControllerCore {
 public:
  virtual ~ControllerCore() = default;
  virtual void feed(const session::SessionEvent& event) = 0;
  virtual void set_mic_device(std::optional<std::string> device_id) = 0;
  virtual void set_recording_context(const RecordingContext& context) = 0;
  virtual void discard_by_id(const std::string& local_id) = 0;
  virtual void apply_record_policy(const session::machine::RecordPolicyInputs& policy) = 0;
  virtual void recover_journal() = 0;
  virtual void tick() = 0;
  // Stops both capture sources and drops the mute watch and the piece writer.
  virtual void halt() = 0;
  virtual std::optional<session::machine::RecordingStatus> status() = 0;
  // Interrupted by sleep, waiting after the call ended or waiting for disk space.
  virtual bool meeting_pending() = 0;
  // The meeting held open after its call ended, while it waits for the call to come back.
  virtual std::optional<std::string> awaiting_call() { return std::nullopt; }
  virtual std::optional<session::CallMatch> asked_call() = 0;
  virtual std::vector<session::controller::ControllerNotice> take_notices() = 0;
  // While recording and capturing: the microphone records the system default in place of the
  // chosen one.
  virtual bool mic_on_fallback() = 0;
};

// The real session controller behind the loop's interface.
std::unique_ptr<ControllerCore> session_core(session::controller::ControllerInputs inputs);

// What the loop shares with the runtime handle.
struct LoopShared {
  std::mutex status_mutex;
  ControllerStatus status;
  Notify changed;
  std::atomic<std::uint64_t> held_starts{0};
  std::atomic<bool> level_test_running{false};
  std::shared_ptr<RecentState> recent;

  ControllerStatus published() {
    std::lock_guard lock(status_mutex);
    return status;
  }
};

struct LoopTiming {
  std::chrono::milliseconds receive{250};
  std::uint64_t tick_ms = 250;
  std::uint64_t disk_check_ms = 5'000;
};

struct LoopProbes {
  session::FreeSpaceProbe free_space;
  std::function<bool()> stall_probe;
  std::function<bool()> accessibility_ok;
};

class ControllerLoop {
 public:
  ControllerLoop(std::unique_ptr<ControllerCore> core, std::shared_ptr<CommandChannel> commands,
                 std::shared_ptr<LoopShared> shared, std::shared_ptr<const Clock> clock, LoopProbes probes,
                 LoopTiming timing = {});

  // Runs passes until the channel is closed.
  void run();
  // One pass: false once the channel is closed.
  bool pass();

  bool stopped() const { return stopped_; }

 private:
  struct HeldRecovery {};
  using Held = std::variant<session::SessionEvent, HeldRecovery>;

  void normal_pass(std::optional<ControllerCommand>& received, std::optional<ReplySender<bool>>& barrier);
  void stopped_pass(std::optional<ControllerCommand> received);
  void release_held();
  void dispatch(ControllerCommand& command, std::optional<ReplySender<bool>>& barrier);
  void dispatch_event(session::SessionEvent event);
  bool starts_wait() const;
  bool recovery_held() const;
  void status_pass();
  void publish(const ControllerStatus& status);
  void enter_stopped_mode();

  std::unique_ptr<ControllerCore> core_;
  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<LoopShared> shared_;
  std::shared_ptr<const Clock> clock_;
  LoopProbes probes_;
  LoopTiming timing_;

  std::deque<Held> held_;
  std::unique_ptr<std::function<bool()>> hold_predicate_;
  ControllerStatus status_;
  std::optional<std::string> last_meeting_;
  std::optional<std::uint64_t> last_disk_check_;
  std::uint64_t last_tick_ = 0;
  // The journal's recovery waits for the first recording context, so an unfinished meeting of
  // the signed-in account is continued under that account rather than finished as nobody's.
  bool context_seen_ = false;
  // The account new recordings belong to; the mute warning of a recording goes with its account.
  std::optional<std::string> context_user_;
  bool stopped_ = false;
};

}  // namespace velmor::runtime

#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "formats/snapshot.h"
#include "update/handle.h"
#include "update/trigger.h"
#include "util/clock.h"
#include "util/result.h"

// The update task: when to look at the feed, what one check does after it, and when a
// downloaded release may be installed. The task decides on `Clock::mono_ms` alone; the thread
// around it only waits for the next due time or the next trigger.
namespace velmor::update {

// The three steps of an update, in the order the run calls them. They block; the run calls one
// at a time.
class UpdateSteps {
 public:
  virtual ~UpdateSteps() = default;
  // The version of a newer release (now kept for the download), nothing, or the error text.
  virtual Result<std::optional<std::string>, std::string> check() = 0;
  virtual Result<void, std::string> download() = 0;
  // Where the system ends the program once the installer starts, this does not return.
  virtual Result<void, std::string> install() = 0;
};

// True when something keeps an install back (a recording, an unsettled call, the first-run
// test, a model check of the transcription worker). Asked after `install_hold` went up.
using InstallGate = std::function<bool()>;
using UpdateListener = std::function<void(const formats::UpdateView&)>;

// Forwards each change of the update state once; an unchanged view never reaches the listener.
class UpdatePublisher {
 public:
  explicit UpdatePublisher(UpdateListener listener) : listener_(std::move(listener)) {}
  void publish(formats::UpdateState state, std::optional<std::string> version);
  const std::optional<formats::UpdateView>& last() const { return last_; }

 private:
  UpdateListener listener_;
  std::optional<formats::UpdateView> last_;
};

struct TaskTiming {
  std::uint64_t check_interval_ms = 21'600'000;
  std::uint64_t install_retry_ms = 30'000;
  std::uint64_t wake_delay_ms = 60'000;
  // A triggered automatic check is skipped within this long of a counted one.
  std::uint64_t quiet_ms = 600'000;
  std::chrono::milliseconds check_deadline{30'000};
};

struct TaskInputs {
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<UpdateSteps> steps;
  InstallGate gate;
  UpdateListener listener;
  std::shared_ptr<TriggerChannel> triggers;
  std::shared_ptr<std::atomic<bool>> install_hold;
  std::string current_version;
  TaskTiming timing;
  // Steps run on a helper thread while the task keeps reading triggers, and the check has its
  // deadline. Tests run them inline and see the triggers sent during a step right after it.
  bool threaded = true;
};

class UpdateTask {
 public:
  explicit UpdateTask(TaskInputs inputs);

  // When the next timer is due (mono_ms).
  std::uint64_t next_due_ms() const;
  // Runs what is due at the clock's present reading: the check interval, the wake check, the
  // install retry.
  void on_time();
  void on_trigger(UpdateTrigger trigger);
  void on_triggers_closed() { triggers_open_ = false; }

  // A triggered check under the 10-minute rule.
  void maybe_check(CheckKind kind);
  // One check and its follow-up; answers (the feed answered, a person asked during it).
  std::pair<bool, bool> run_check(CheckKind kind);
  // One install attempt; nothing when no release waits.
  void state_step();

  // The thin loop: until `stop`.
  void run(std::stop_token stop);

  const std::optional<std::uint64_t>& last_check_ms() const { return last_check_ms_; }
  const std::optional<std::uint64_t>& wake_due() const { return wake_due_; }
  const std::optional<std::string>& pending_version() const { return pending_version_; }
  const std::optional<std::string>& installed_version() const { return installed_version_; }
  bool triggers_open() const { return triggers_open_; }

 private:
  template <class T>
  T run_step(std::function<T()> step, bool is_check);
  void absorb(UpdateTrigger trigger, bool during_check);
  void set_wake_due();

  TaskInputs in_;
  UpdatePublisher publisher_;
  std::optional<std::uint64_t> last_check_ms_;
  std::optional<std::uint64_t> wake_due_;
  std::optional<std::string> pending_version_;
  std::optional<std::string> installed_version_;
  bool triggers_open_ = true;
  bool asked_by_person_ = false;
  bool first_tick_ = true;
  std::uint64_t check_next_ms_ = 0;
  std::uint64_t retry_next_ms_ = 0;
};

// Every web address in `text` becomes "<feed>"; the character that ends an address stays.
std::string redact_urls(std::string_view text);

}  // namespace velmor::update

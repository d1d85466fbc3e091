#pragma once
// The shared state of on-device transcription, and the two doors through which recordings and
// the account's settings reach it: the upload journal's hook (the intake) and the settings hook.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/device_api.h"
#include "formats/enums.h"
#include "queue/queue.h"
#include "settings/observer.h"
#include "transcribe/jobs.h"
#include "transcribe/state_lock.h"

namespace velmor::transcribe {

// Why a model search may follow a model path into a privacy-protected folder.
enum class SearchReason : std::uint8_t { user_search = 0, user_choice = 1, recording_queued = 2 };

// The working state, read and changed only under the Transcriber's state mutex, one step at a
// time: never across a file, journal, network or engine call.
struct WorkingState {
  // Meetings whose recording is in progress; while there is one, no job starts.
  std::set<std::string> recording_now;
  // Meetings whose recording began in this run and was neither queued nor discarded.
  std::set<std::string> begun_this_run;
  // Whether the user chose this computer or the server.
  formats::Choice choice = formats::Choice::server;
  // Whether the account allows transcription on this computer, as last applied.
  bool device_transcription = false;
  // The account's expected languages: known once settings are applied, none after they are cleared.
  std::optional<std::vector<formats::Language>> expected_languages;
  // Set once in a run and never cleared; only its presence counts.
  std::optional<SearchReason> search_reason;
  // Counts the wake-ups of work_signal, so that the worker never sleeps through one.
  std::uint64_t wakes = 0;
};

// Told after each change of what the processing view shows; builds and sends the view itself.
using ProcessingListener = std::function<void()>;

// What the set-up hands the Transcriber.
struct TranscriberParts {
  // The transcription folder; the jobs live in its folder "jobs".
  std::filesystem::path folder;
  // Whether the model side can transcribe on this computer now; asked under the state mutex.
  // Without one nothing can.
  std::function<bool(const WorkingState&)> device_ready;
  // The model follow-up after a recording is queued while this computer is chosen (the search
  // for a model, its checks); called without any lock.
  std::function<void()> model_follow_up;
};

class Transcriber final : public queue::TranscriptionIntake {
 public:
  // Removes the temporary files a crash left in the job folders.
  explicit Transcriber(TranscriberParts parts);

  // ---- the intake (the upload journal's hook); nothing fails toward the journal ----
  void keep_recording(const queue::NewMeeting& meeting) override;
  void keep_piece(const std::string& local_id, const pieces::ClosedPiece& piece) override;
  // Sets the finish's `transcribe_on_device` exactly when the meeting's job is queued here.
  void queue_job(const std::string& local_id, formats::FinishRequest& finish) override;
  void discard_job(const std::string& local_id) override;
  void forget_job(const std::string& local_id) override;

  // ---- the account's settings ----
  // Stores both; when transcription here is no longer allowed, every unfinished job is withdrawn.
  void settings_applied(bool device_transcription, std::vector<formats::Language> expected_languages);
  // Forgets the expected languages, so no recording is kept until settings are applied again.
  void settings_cleared();
  // The model follow-up once a recording is closed (queued or not), and after a download.
  void after_job_queued();

  // ---- the processing view's listener, behind its own small mutex ----
  void set_listener(ProcessingListener listener);
  // Calls the listener with no lock held; never with the state held.
  void notify_view();

  // ---- the working state ----
  template <class Body>
  auto with_state(Body&& body) {
    std::lock_guard lock(state_mutex_);
    return body(state_);
  }
  template <class Body>
  auto with_state(Body&& body) const {
    std::lock_guard lock(state_mutex_);
    return body(static_cast<const WorkingState&>(state_));
  }
  // Wakes every waiter of work_signal.
  void wake_all();
  // The worker's wait: until a wake-up after the one `seen` last counted, the stop, or the
  // time-out. Answers whether it was woken (or stopped) rather than timed out.
  bool wait_for_work(std::uint64_t& seen, std::chrono::milliseconds timeout);
  // Sets the stop flag and wakes every waiter; the worker ends on it.
  void stop_work();
  bool stop_requested() const { return stop_.load(); }

  const jobs::Journal& journal() const { return journal_; }

  // Held around every load, and every load-merge-save, of found-models.json; never together
  // with the state mutex.
  std::mutex& found_models_lock() { return found_models_mutex_; }

 private:
  bool gate(const WorkingState& state) const;
  void drop_job(const std::string& local_id);

  const TranscriberParts parts_;
  const jobs::Journal journal_;

  mutable StateMutex state_mutex_;
  std::condition_variable_any work_signal_;
  WorkingState state_;
  std::atomic<bool> stop_{false};

  std::mutex listener_mutex_;
  std::shared_ptr<const ProcessingListener> listener_;

  std::mutex found_models_mutex_;
};

// Wraps the recording runtime's settings observer: each call goes to the observer first, then the
// account's transcription settings to the Transcriber.
class TranscriptionSettingsHook final : public settings::SettingsObserver {
 public:
  TranscriptionSettingsHook(std::shared_ptr<settings::SettingsObserver> observer,
                            std::shared_ptr<Transcriber> transcriber)
      : observer_(std::move(observer)), transcriber_(std::move(transcriber)) {}

  void settings_applied(const settings::AppliedSettings& settings) override;
  void paused_until_changed(std::optional<UtcTime> paused_until) override;
  void settings_cleared() override;

 private:
  const std::shared_ptr<settings::SettingsObserver> observer_;
  const std::shared_ptr<Transcriber> transcriber_;
};

}  // namespace velmor::transcribe

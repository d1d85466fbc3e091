#pragma once
// The shared state of on-device transcription, and the two doors through which recordings and
// the account's settings reach it: the upload journal's hook (the intake) and the settings hook.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/device_api.h"
#include "api/error.h"
#include "formats/device_api.h"
#include "formats/enums.h"
#include "queue/queue.h"
#include "settings/observer.h"
#include "transcribe/engine_mark.h"
#include "transcribe/engine_slots.h"
#include "transcribe/found/search.h"
#include "transcribe/jobs.h"
#include "transcribe/model_refusal.h"
#include "transcribe/model_work.h"
#include "transcribe/ready.h"
#include "transcribe/state_lock.h"
#include "transcribe/track.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/thread.h"

namespace velmor::transcribe {

class TrackAudioSource;

// Why a model search may follow a model path into a privacy-protected folder.
enum class SearchReason : std::uint8_t { user_search = 0, user_choice = 1, recording_queued = 2 };

// What the model side is doing. `testing`: the check of the model in use is owed or running.
struct ModelActivity {
  enum class Kind : std::uint8_t { none, downloading, testing };
  Kind kind = Kind::none;
  std::uint64_t received = 0;  // downloading only
  std::uint64_t total = 0;
  bool none() const { return kind == Kind::none; }
  friend bool operator==(const ModelActivity&, const ModelActivity&) = default;
};

// The problem the processing view shows; the found_… ones are about a found model.
enum class ProcessingProblem : std::uint8_t {
  download_failed,
  model_mismatch,
  no_space,
  load_failed,
  refused,
  found_gone,
  found_changed,
  found_too_slow,
  found_check_failed,
  found_failed,
  found_not_allowed,
  // The run before ended while whisper.cpp worked with the model in use: it is checked again.
  engine_crashed,
};
std::string_view problem_text(ProcessingProblem problem);
inline bool is_found_problem(ProcessingProblem problem) {
  return problem >= ProcessingProblem::found_gone && problem <= ProcessingProblem::found_not_allowed;
}

// When a refused transcript is sent again.
struct SendRetry {
  std::uint64_t due_ms = 0;  // monotonic
  std::uint32_t attempts = 0;
  friend bool operator==(const SendRetry&, const SendRetry&) = default;
};

// What the transcript sender does after a failed send.
enum class SendReaction : std::uint8_t { retry, accepted, refused, gone };

// The working state, read and changed only under the Transcriber's state mutex, one step at a
// time: never across a file, journal, network or engine call.
struct WorkingState {
  // Meetings whose recording is in progress; while there is one, no job starts.
  std::set<std::string> recording_now;
  // Meetings whose recording began in this run and was neither queued nor discarded.
  std::set<std::string> begun_this_run;
  // The lasting state (state.json); every change is saved by its maker.
  formats::Stored stored;
  ModelActivity activity;
  std::optional<ProcessingProblem> problem;
  std::optional<formats::ChosenModel> problem_model;
  // Why a model could not be loaded or run ("load_failed", "found_failed"), when the model itself
  // is the reason: set with those problems, none for any other cause.
  std::optional<ModelRefusal> problem_reason;
  // Whether the official model file is in place: kept here, set at start and by the download and
  // the removal, so the go-on test never touches the disk under the mutex.
  bool model_present = false;
  // A download of the official model ended unfinished since the user's last processing choice.
  bool download_unfinished = false;
  std::map<std::string, SendRetry> send_retries;
  // Progress of hashing the model in use, and of the running track.
  std::optional<formats::CheckProgress> check_progress;
  std::optional<double> work_progress;
  // The worker is transcribing a track now; the worker is checking the English model now.
  bool transcribing = false;
  bool english_check = false;
  // The model search: what runs and what follows it (a widening, a cancel), the result of the
  // last one that ended, the latest progress, whether it looks everywhere, and the monotonic time
  // of its last notice. Never searched: not running and no result.
  found::SearchRequests search_requests;
  std::optional<found::SearchResult> search_result;
  std::optional<formats::CheckProgress> search_progress;
  bool search_everywhere = false;
  std::uint64_t last_search_notice_ms = 0;
  // Whether the account allows transcription on this computer, as last applied.
  bool device_transcription = false;
  // The account's expected languages: known once settings are applied, none after they are cleared.
  std::optional<std::vector<formats::Language>> expected_languages;
  // Set once in a run and never cleared; only its presence counts.
  std::optional<SearchReason> search_reason;
  // Counts the wake-ups of work_signal, so that the worker never sleeps through one.
  std::uint64_t wakes = 0;

  // ---- the worker's engines and pacing ----
  // The loaded engines (let go after two minutes without use), the failed loads of the main
  // model since start (from three on nothing is transcribed here), the monotonic time before
  // which no job starts, and what the last checks saw.
  EngineSlots engines;
  // Failed transcriptions per "<localId>/<track>" since start.
  std::map<std::string, std::uint32_t> track_failures;
  // Present only while a download of the official model runs; set it to end that download as
  // cancelled.
  std::shared_ptr<std::atomic<bool>> download_cancel;
};

// Told after each change of what the processing view shows; builds and sends the view itself.
using ProcessingListener = std::function<void()>;

// What the set-up hands the Transcriber.
struct TranscriberParts {
  // The transcription folder; the jobs live in its folder "jobs".
  std::filesystem::path folder;
  // The machine, the official model and the engines of this build; fixed at start.
  ReadyFacts facts;
  Clock* clock = nullptr;  // the system clock when none
  // Whether the model side can transcribe on this computer now; asked under the state mutex.
  // Without one the rules of this build decide (transcribe::device_ready).
  std::function<bool(const WorkingState&)> device_ready;
  // The model follow-up after a recording is queued while this computer is chosen (the search
  // for a model, its checks); called without any lock.
  std::function<void()> model_follow_up;

  // ---- what the worker, the transcript sender and the download use ----
  // The upload journal as transcription sees it; without one every meeting counts as known.
  std::shared_ptr<queue::MeetingLookup> meetings{};
  // The shared device API client; the sender sends only through its copies pinned to an account.
  std::shared_ptr<api::DeviceApi> api{};
  // The checks and engines of the models; without one nothing is checked or loaded.
  std::shared_ptr<ModelWork> model_work{};
  // A track's audio; the job's piece files when none.
  std::shared_ptr<TrackAudioSource> track_audio{};
  formats::EngineKind engine_kind = formats::EngineKind::windows_cpu;
  // The chunk length of a track run, in seconds of audio: the work a stop or a crash can cost.
  double chunk_sec = track::kChunkSec;
  // The model the program downloads itself.
  model::DownloadSource download{};
  // Bytes free for the user on the volume of a path, or none when it cannot tell.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space{};
  // Where the model search looks and how; its disk is the computer's own and its clock `clock`
  // when none is given. Its cache file is found-models.json in `folder`.
  found::SearchConfig search{};
  // Starts the thread "model-search" with its body; a NamedThread when none is given.
  std::function<Result<NamedThread, std::string>(std::function<void(std::stop_token)>)> start_search_thread{};
  // The file access, loaders and samples of the model checks and the engine loads.
  ModelCheckParts models{};
};

class Transcriber final : public queue::TranscriptionIntake {
 public:
  // Removes the temporary files a crash left in the job folders.
  explicit Transcriber(TranscriberParts parts);
  // Stops the work and waits for a model search still running.
  ~Transcriber() override;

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

  // ---- small services of long runs and of the transcript sender ----
  // The go-on test of long runs: stop while quitting or recording, or once no model is left.
  bool should_stop() const;
  // Whether the transcript sender should start the official model's download now.
  bool auto_download_wanted() const;
  std::optional<UnableReason> unable_reason(const std::vector<formats::SpeedResult>& speeds) const;
  static SendReaction send_reaction(const api::ApiError& error);
  // 30 s, 60 s, 2 min, 5 min, 10 min, then 15 min for every later attempt.
  void schedule_send_retry(const std::string& local_id, std::uint64_t now_ms);

  // ---- stop checks and progress sinks handed to long runs ----
  bool search_stop_check() const;
  // Stores the search's progress always; notifies at most every 250 ms and at each file's end.
  void search_progress(const formats::CheckProgress& progress, bool everywhere);
  bool check_stop_check() const;
  bool job_stop_check() const { return should_stop(); }
  void job_progress(double value);
  bool job_chunk_done(const std::string& local_id, formats::Track track, const formats::TrackWork& work);
  // The progress sink of hashing the model in use: the first block, the last, and at most one
  // notice per 250 ms between them. One per check.
  class CheckProgressSink {
   public:
    void operator()(std::uint64_t bytes);

   private:
    friend class Transcriber;
    CheckProgressSink(Transcriber& owner, formats::ChosenModel model)
        : owner_(owner), model_(std::move(model)) {}
    Transcriber& owner_;
    formats::ChosenModel model_;
    std::uint64_t last_notice_ms_ = 0;
  };
  CheckProgressSink check_progress(formats::ChosenModel model_in_use) {
    return {*this, std::move(model_in_use)};
  }

  // ---- state.json ----
  // Copies the stored record under the state mutex and writes it; saves run one at a time, so an
  // older copy never lands after a newer one.
  void save();
  // Marks the check of the model in use as owed when it has no result yet, and wakes the worker.
  void request_model_check();

  const ReadyFacts& facts() const { return parts_.facts; }
  const TranscriberParts& parts() const { return parts_; }
  ModelWork& model_work() const { return *model_work_; }
  TrackAudioSource& track_audio() const { return *track_audio_; }
  const found::SearchConfig& search_config() const { return search_config_; }
  found::ModelDisk& model_disk() const { return *search_config_.disk; }
  // Starts the thread "model-search" for the search that look_for_models marked as running. When
  // it cannot start, the search is marked done and stopped (so later searches are not refused for
  // good), the view is told, and the error is given.
  Result<void, std::string> start_model_search();
  std::uint64_t now_ms() const { return clock_->mono_ms(); }
  const Clock& clock() const { return *clock_; }
  const std::filesystem::path& folder() const { return parts_.folder; }
  const ModelCheckParts& models() const { return parts_.models; }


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

  // ---- the updater's gate ----
  // Raised by the worker around the checks of a model; the updater reads it before installing.
  const std::shared_ptr<std::atomic<bool>>& worker_busy() const { return worker_busy_; }
  // What whisper.cpp is working with now, in a file a later start reads.
  const std::shared_ptr<EngineWorkMark>& engine_mark() const { return engine_mark_; }
  // The updater's `install_hold`, installed once it starts.
  void set_install_hold_probe(std::function<bool()> probe);
  // The probe's answer; false without one. The probe is called with no lock held.
  bool install_hold() const;

 private:
  bool gate(const WorkingState& state) const;
  void drop_job(const std::string& local_id);

  const TranscriberParts parts_;
  const jobs::Journal journal_;

  mutable StateMutex state_mutex_;
  std::condition_variable_any work_signal_;
  WorkingState state_;
  std::atomic<bool> stop_{false};

  Clock* clock_;
  std::mutex save_mutex_;

  std::mutex listener_mutex_;
  std::shared_ptr<const ProcessingListener> listener_;

  std::mutex found_models_mutex_;

  std::shared_ptr<ModelWork> model_work_;
  std::shared_ptr<TrackAudioSource> track_audio_;
  const std::shared_ptr<std::atomic<bool>> worker_busy_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<EngineWorkMark> engine_mark_;
  mutable std::mutex probe_mutex_;
  std::shared_ptr<const std::function<bool()>> install_hold_probe_;
  found::LocalDisk local_disk_;
  found::SearchConfig search_config_;
  std::mutex search_thread_mutex_;
  // Last: it ends before the state it reads goes.
  NamedThread search_thread_;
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

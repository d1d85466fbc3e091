#pragma once
// The transcription worker: one thread that does one unit of work per step (the owed speed test
// of the model in use, the English model's check, giving up jobs this computer cannot do, or one
// track of one job), chosen by fixed priorities, and sleeps when there is nothing to do. Nothing
// starts while a recording is in progress.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "formats/enums.h"
#include "formats/transcription.h"
#include "transcribe/mod.h"
#include "transcribe/track.h"
#include "util/thread.h"

namespace velmor::transcribe {

// How long an idle worker sleeps at most, and how long loaded engines stay without use.
inline constexpr std::chrono::milliseconds kWorkerNap{5'000};
inline constexpr std::uint64_t kEngineKeepMs = 120'000;
// The waits after failed loads of the main model: the first, then every later one.
inline constexpr std::uint64_t kFirstLoadWaitMs = 60'000;
inline constexpr std::uint64_t kLaterLoadWaitMs = 300'000;
// After this many failed loads nothing more is transcribed on this computer in this run.
inline constexpr std::uint32_t kMostLoadFailures = 3;
// A track whose transcription failed this often hands its job back to the server.
inline constexpr std::uint32_t kMostTrackFailures = 3;
// How long a track waits when its transcript could not be saved (a full disk, say).
inline constexpr std::uint64_t kBodyRetryMs = 60'000;

// `worker_busy` raised for as long as it lives, lowered on every way out. The worker raises it
// first and then reads the install hold; the updater raises the hold first and then reads the
// flag: both sequentially consistent, so at least one side backs off.
class WorkerBusy {
 public:
  explicit WorkerBusy(const Transcriber& transcriber) : flag_(transcriber.worker_busy()) {
    flag_->exchange(true, std::memory_order_seq_cst);
  }
  ~WorkerBusy() { flag_->store(false, std::memory_order_seq_cst); }
  WorkerBusy(const WorkerBusy&) = delete;
  WorkerBusy& operator=(const WorkerBusy&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// One step. True: nothing to do now (idle, the worker may sleep); false: a unit of work was done
// or given up (again, the next step runs at once).
bool run_next_job(Transcriber& transcriber);

// The thread's body: lowers its priority, then steps until the stop flag or the stop token.
void worker_main(Transcriber& transcriber, std::stop_token stop = {});

// Starts the thread "transcribe"; stopping the returned thread (or the Transcriber) ends it.
NamedThread start_worker(std::shared_ptr<Transcriber> transcriber);

// One track of a queued job, with the default languages for a job that names none.
bool run_track(Transcriber& transcriber, const formats::Job& job, formats::Track track,
               const std::vector<formats::Language>& default_languages);

// What a failed track run means for its job; answers idle or again.
bool track_failed(Transcriber& transcriber, const std::string& local_id, formats::Track track,
                  bool english_engine, const TrackError& error);

}  // namespace velmor::transcribe

#pragma once
// The job journal: one folder per meeting to transcribe on this computer, under the jobs folder,
// holding job.json, the job's own copies of the meeting's pieces and each finished track's
// transcript body. Every change is a read-modify-write of job.json under the journal lock, so the
// intake, the worker and the sender can stop at any moment and carry on at the next start.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/device_api.h"
#include "formats/transcription.h"
#include "pieces/error.h"
#include "util/result.h"

namespace velmor::transcribe::jobs {

using formats::DeviceTranscriptRequest;
using formats::Job;
using formats::JobState;
using formats::PieceRef;
using formats::Plan;
using formats::Seg;
using formats::Span;
using formats::Track;
using formats::TrackStatus;
using formats::TrackWork;
using pieces::ClosedPiece;

// An I/O failure, as a message that names the file and the cause.
template <class T>
using JobResult = Result<T, std::string>;

// The kept piece's file name: "mic-0007.opus"; five or more digits are written whole.
std::string kept_piece_name(Track track, std::uint32_t n);

// The journal handle: the jobs folder. Every handle shares the one process-wide journal lock.
// No call may be made while the Transcriber's state is held (a debug build stops there).
class Journal {
 public:
  explicit Journal(std::filesystem::path jobs_folder) : folder_(std::move(jobs_folder)) {}

  const std::filesystem::path& folder() const { return folder_; }

  // The job, or none when it is missing or unreadable (nothing is logged).
  std::optional<Job> load_job(const std::string& local_id) const;
  // Writes job.json; the caller holds the journal lock.
  JobResult<void> write_job(const Job& job) const;
  // write_job under the journal lock.
  JobResult<void> save_job(const Job& job) const;
  // Every readable job, oldest folder first, then by id.
  std::vector<Job> list_jobs() const;
  // Deletes the job folder; a folder that is not there, and an id that names no job folder,
  // count as success.
  JobResult<void> remove_job(const std::string& local_id) const;
  // Gives the job up: a collecting job is removed, any other keeps only its job.json, marked
  // withdrawn and without pieces or work, so the sender can still take its transcripts back.
  void withdraw_job(const std::string& local_id) const;

  // The events: each answers whether the job exists (also when its write failed, which is logged).
  bool add_piece(const std::string& local_id, const std::filesystem::path& kept,
                 const ClosedPiece& piece) const;
  bool set_server_id(const std::string& local_id, const std::string& server_id) const;
  bool save_track_work(const std::string& local_id, Track track, const TrackWork& work) const;
  bool finish_track(const std::string& local_id, Track track, std::vector<Seg> segments,
                    std::optional<Plan> plan, std::optional<std::string> engine, double done_sec) const;
  bool restart_track_arabic(const std::string& local_id, Track track) const;
  bool mark_track_pending(const std::string& local_id, Track track) const;
  bool set_track_status(const std::string& local_id, Track track, TrackStatus status) const;

  // The job's own copy of a piece file: a hard link, or a copy where linking is refused. An
  // existing copy is kept as it is.
  JobResult<std::filesystem::path> keep_piece_file(const std::string& local_id, Track track, std::uint32_t n,
                                                   const std::filesystem::path& source) const;
  JobResult<std::filesystem::path> body_path(const std::string& local_id, Track track) const;
  // Saves a finished track's transcript body; the job folder must exist.
  JobResult<void> write_body(const std::string& local_id, Track track,
                             const DeviceTranscriptRequest& body) const;
  std::optional<DeviceTranscriptRequest> read_body(const std::string& local_id, Track track) const;

  // Removes the temporary files that a crash left in the job folders; called once at start.
  void remove_stale_temporaries() const;

 private:
  JobResult<std::filesystem::path> job_folder(const std::string& local_id) const;
  template <class Change>
  bool event(const std::string& local_id, Change&& change) const;

  std::filesystem::path folder_;
};

// Operations on a loaded job.
using formats::track_work;
Job put_track_work(Job job, Track track, TrackWork work);
inline bool is_complete(const Job& job) { return formats::job_complete(job); }
// What is silenced before a track is transcribed: for mic its mute timeline, then pauses and
// gaps; for call pauses and gaps. Neither sorted nor merged.
std::vector<Span> silent_spans(const Job& job, Track track);

// How list_jobs orders the job folders: by birth time, then by id as bytes. Where the file
// system gives no birth time for some folder, by id alone.
struct ListedFolder {
  std::string local_id;
  std::optional<std::int64_t> born_ns;
};
void order_for_listing(std::vector<ListedFolder>& folders);

}  // namespace velmor::transcribe::jobs

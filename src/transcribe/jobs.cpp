#include "transcribe/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include "transcribe/state_lock.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/text.h"
#include "util/uuid.h"

namespace velmor::transcribe::jobs {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::transcribe::jobs"};
constexpr std::string_view kJobFile = "job.json";
// The mark that util::replace_file and keep_piece_file put in their temporary names.
constexpr std::string_view kTemporaryMark = ".tmp-";

// One lock for every handle: two handles on one folder never interleave their changes.
std::mutex& journal_lock() {
  static std::mutex lock;
  return lock;
}

// Every id that becomes a path is a meeting id first. A refused id is logged the first time
// only: the sender and the worker list the jobs again and again, and one stray folder must not
// fill the log.
bool usable_id(const std::string& local_id) {
  if (is_lower_uuid(local_id)) return true;
  static std::mutex mutex;
  static std::set<std::string> logged;
  bool first = false;
  {
    std::lock_guard lock(mutex);
    if (logged.size() < 256) first = logged.insert(local_id).second;
  }
  if (first)
    log::warn(kLog, "{} is not a usable meeting id: the transcription journal leaves it alone",
              quoted_for_message(local_id));
  return false;
}

std::string refused_id(const std::string& local_id) {
  return quoted_for_message(local_id) + " is not a usable meeting id";
}

std::string describe(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

std::string body_name(Track track) { return std::string(formats::enum_text(track)) + ".body.json"; }

std::vector<PieceRef>& pieces_of(Job& job, Track track) { return track == Track::mic ? job.mic : job.call; }

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies `source` to `target` through a fresh temporary file, so that a crash never leaves a
// half-copied piece under the kept name (an existing kept piece is taken as it is).
JobResult<std::filesystem::path> copy_piece(const std::filesystem::path& source,
                                            const std::filesystem::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return unexpected(describe("could not open", source, errno));
  const auto temp = target.parent_path() /
                    ("." + target.filename().string() + std::string(kTemporaryMark) + uuid_v4().substr(0, 8));
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return unexpected(describe("could not create", temp, error));
  }
  auto fail = [&](std::string_view what, const std::filesystem::path& path, int error) {
    ::close(in);
    ::close(out);
    ::unlink(temp.c_str());
    return unexpected(describe(what, path, error));
  };
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("could not read", source, errno);
    }
    if (n == 0) break;
    if (!write_all(out, buffer, static_cast<std::size_t>(n))) return fail("could not write", temp, errno);
  }
  ::close(in);
  if (::close(out) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return unexpected(describe("could not close", temp, error));
  }
  // Never over a kept piece that appeared meanwhile; where the file system cannot refuse a
  // replacement, a plain rename.
  int rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = std::rename(temp.c_str(), target.c_str());
  if (rc != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    if (error == EEXIST) return target;
    return unexpected(describe("could not keep", target, error));
  }
  return target;
}

std::optional<std::int64_t> birth_time_ns(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0) return std::nullopt;
  if ((info.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1'000'000'000 + info.stx_btime.tv_nsec;
}

void log_write_failure(const std::string& error) {
  log::warn(kLog, "the transcription journal could not be written: {}", error);
}

}  // namespace

std::string kept_piece_name(Track track, std::uint32_t n) {
  char number[16];
  std::snprintf(number, sizeof number, "%04u", static_cast<unsigned>(n));
  return std::string(formats::enum_text(track)) + "-" + number + ".opus";
}

JobResult<std::filesystem::path> Journal::job_folder(const std::string& local_id) const {
  if (!usable_id(local_id)) return unexpected(refused_id(local_id));
  return folder_ / local_id;
}

std::optional<Job> Journal::load_job(const std::string& local_id) const {
  expect_state_unlocked();
  auto folder = job_folder(local_id);
  if (!folder) return std::nullopt;
  auto text = read_file(*folder / kJobFile);
  if (!text) return std::nullopt;
  auto job = formats::read_record<Job>(*text);
  // A record under another meeting's folder would have its changes written elsewhere.
  if (!job || job->local_id != local_id) return std::nullopt;
  return std::move(*job);
}

JobResult<void> Journal::write_job(const Job& job) const {
  expect_state_unlocked();
  auto folder = TRY(job_folder(job.local_id));
  TRY(create_private_dirs(folder));
  auto text = formats::write_pretty(job);
  if (!text) return unexpected(text.error().message);
  return replace_file(folder / kJobFile, *text);
}

JobResult<void> Journal::save_job(const Job& job) const {
  expect_state_unlocked();
  std::lock_guard lock(journal_lock());
  return write_job(job);
}

std::vector<Job> Journal::list_jobs() const {
  expect_state_unlocked();
  std::vector<ListedFolder> folders;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end;
       it.increment(error)) {
    const auto& path = it->path();
    folders.push_back(ListedFolder{path.filename().string(), birth_time_ns(path)});
  }
  order_for_listing(folders);
  std::vector<Job> jobs;
  for (const auto& folder : folders) {
    if (auto job = load_job(folder.local_id)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

JobResult<void> Journal::remove_job(const std::string& local_id) const {
  expect_state_unlocked();
  auto folder = job_folder(local_id);
  if (!folder) return {};
  std::lock_guard lock(journal_lock());
  std::error_code error;
  std::filesystem::remove_all(*folder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return unexpected("could not remove " + folder->string() + ": " + error.message());
  }
  return {};
}

void Journal::withdraw_job(const std::string& local_id) const {
  expect_state_unlocked();
  auto folder = job_folder(local_id);
  if (!folder) return;
  {
    std::lock_guard lock(journal_lock());
    auto job = load_job(local_id);
    if (!job) return;
    if (job->state != JobState::collecting) {
      job->state = JobState::withdrawn;
      job->mic.clear();
      job->call.clear();
      job->work.clear();
      if (auto written = write_job(*job); !written) log_write_failure(written.error());
      std::error_code error;
      for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end;
           it.increment(error)) {
        std::error_code ignored;
        if (it->path().filename().native() == kJobFile &&
            it->symlink_status(ignored).type() == std::filesystem::file_type::regular) {
          continue;
        }
        std::filesystem::remove_all(it->path(), ignored);
      }
      return;
    }
  }
  // A job whose recording never closed has nothing to take back on the server.
  (void)remove_job(local_id);
}

template <class Change>
bool Journal::event(const std::string& local_id, Change&& change) const {
  expect_state_unlocked();
  std::lock_guard lock(journal_lock());
  auto job = load_job(local_id);
  if (!job) return false;
  change(*job);
  if (auto written = write_job(*job); !written) log_write_failure(written.error());
  return true;
}

bool Journal::add_piece(const std::string& local_id, const std::filesystem::path& kept,
                        const ClosedPiece& piece) const {
  return event(local_id, [&](Job& job) {
    auto& list = pieces_of(job, piece.track);
    if (std::any_of(list.begin(), list.end(), [&](const PieceRef& p) { return p.n == piece.n; })) return;
    list.push_back(PieceRef{piece.n, kept, piece.start_offset_ms, piece.duration_ms, piece.sha256});
  });
}

bool Journal::set_server_id(const std::string& local_id, const std::string& server_id) const {
  return event(local_id, [&](Job& job) { job.server_id = server_id; });
}

bool Journal::save_track_work(const std::string& local_id, Track track, const TrackWork& work) const {
  return event(local_id, [&](Job& job) { job = put_track_work(std::move(job), track, work); });
}

bool Journal::finish_track(const std::string& local_id, Track track, std::vector<Seg> segments,
                           std::optional<Plan> plan, std::optional<std::string> engine,
                           double done_sec) const {
  return event(local_id, [&](Job& job) {
    TrackWork work;
    work.status = TrackStatus::done;
    work.segments = std::move(segments);
    work.planned = std::move(plan);
    work.engine = std::move(engine);
    work.done_sec = done_sec;
    job = put_track_work(std::move(job), track, std::move(work));
  });
}

bool Journal::restart_track_arabic(const std::string& local_id, Track track) const {
  return event(local_id, [&](Job& job) {
    TrackWork work = track_work(job, track);
    if (work.planned) work.planned->arabic = true;
    work.done_sec = 0;
    work.segments.clear();
    job = put_track_work(std::move(job), track, std::move(work));
  });
}

bool Journal::mark_track_pending(const std::string& local_id, Track track) const {
  return set_track_status(local_id, track, TrackStatus::pending);
}

bool Journal::set_track_status(const std::string& local_id, Track track, TrackStatus status) const {
  return event(local_id, [&](Job& job) {
    TrackWork work = track_work(job, track);
    work.status = status;
    job = put_track_work(std::move(job), track, std::move(work));
  });
}

JobResult<std::filesystem::path> Journal::keep_piece_file(const std::string& local_id, Track track,
                                                          std::uint32_t n,
                                                          const std::filesystem::path& source) const {
  expect_state_unlocked();
  auto folder = TRY(job_folder(local_id));
  TRY(create_private_dirs(folder));
  auto target = folder / kept_piece_name(track, n);
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) return target;
  if (::link(source.c_str(), target.c_str()) == 0 || errno == EEXIST) return target;
  // Another file system, or one that refuses links: the job gets a copy of its own.
  return copy_piece(source, target);
}

JobResult<std::filesystem::path> Journal::body_path(const std::string& local_id, Track track) const {
  auto folder = TRY(job_folder(local_id));
  return folder / body_name(track);
}

JobResult<void> Journal::write_body(const std::string& local_id, Track track,
                                    const DeviceTranscriptRequest& body) const {
  expect_state_unlocked();
  auto path = TRY(body_path(local_id, track));
  return replace_file(path, formats::write_compact(body));
}

std::optional<DeviceTranscriptRequest> Journal::read_body(const std::string& local_id, Track track) const {
  expect_state_unlocked();
  auto path = body_path(local_id, track);
  if (!path) return std::nullopt;
  auto bytes = read_file(*path);
  if (!bytes) return std::nullopt;
  auto body = formats::read_record<DeviceTranscriptRequest>(*bytes);
  if (!body) return std::nullopt;
  return std::move(*body);
}

void Journal::remove_stale_temporaries() const {
  expect_state_unlocked();
  std::lock_guard lock(journal_lock());
  std::error_code error;
  for (std::filesystem::directory_iterator job(folder_, error), end; !error && job != end;
       job.increment(error)) {
    std::error_code ignored;
    if (job->symlink_status(ignored).type() != std::filesystem::file_type::directory) continue;
    if (!is_lower_uuid(job->path().filename().string())) continue;
    for (std::filesystem::directory_iterator it(job->path(), ignored); !ignored && it != end;
         it.increment(ignored)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with('.') && name.find(kTemporaryMark) != std::string::npos) {
        std::error_code gone;
        std::filesystem::remove(it->path(), gone);
      }
    }
  }
}

Job put_track_work(Job job, Track track, TrackWork work) {
  job.work.insert_or_assign(std::string(formats::enum_text(track)), std::move(work));
  return job;
}

std::vector<Span> silent_spans(const Job& job, Track track) {
  std::vector<Span> spans;
  if (track == Track::mic) spans = job.mute_timeline;
  spans.insert(spans.end(), job.pauses.begin(), job.pauses.end());
  spans.insert(spans.end(), job.gaps.begin(), job.gaps.end());
  return spans;
}

void order_for_listing(std::vector<ListedFolder>& folders) {
  const bool all_born = std::all_of(folders.begin(), folders.end(),
                                    [](const ListedFolder& f) { return f.born_ns.has_value(); });
  std::stable_sort(folders.begin(), folders.end(), [&](const ListedFolder& a, const ListedFolder& b) {
    if (all_born && *a.born_ns != *b.born_ns) return *a.born_ns < *b.born_ns;
    return a.local_id < b.local_id;
  });
}

}  // namespace velmor::transcribe::jobs

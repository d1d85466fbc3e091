#include "transcribe/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/download_client.h"
#include "transcribe/check.h"
#include "transcribe/found/cache.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/sha256.h"
#include "util/task_threads.h"
#include "util/unicode.h"

#ifndef VELMOR_MODEL_HUB_HOST
#define VELMOR_MODEL_HUB_HOST "huggingface.co"
#endif
#ifndef VELMOR_MODEL_HUB_ACCOUNT
#define VELMOR_MODEL_HUB_ACCOUNT "ggerganov"
#endif
#ifndef VELMOR_MODEL_REVISION
#define VELMOR_MODEL_REVISION "5359861c739e955e79d9a303bcbc70fb988958b1"
#endif

namespace velmor::transcribe::model {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::transcribe"};

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::string system_error(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

// The partial file: always a new file of our own, never an old one truncated in place (an old
// one could be a link placed there to redirect the write).
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartFile() { close(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  Result<void, std::string> create() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return unexpected(system_error(path_, errno));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return unexpected(system_error(path_, errno));
    return {};
  }
  bool created() const { return fd_ >= 0; }

  Result<void, std::string> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(system_error(path_, errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<void, std::string> flush() {
    if (::fsync(fd_) != 0) return unexpected(system_error(path_, errno));
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void remove() {
    close();
    (void)::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

Result<void, DownloadError> disk(std::string text) {
  return unexpected(DownloadError{DownloadError::Disk, std::move(text)});
}

// Free space of the models folder, else of the transcription folder, else of its parent.
std::optional<std::uint64_t> free_space(const Transcriber& t, const std::filesystem::path& models) {
  const auto& probe = t.parts().free_space;
  if (!probe) return std::nullopt;
  for (const auto& path : {models, t.parts().folder, t.parts().folder.parent_path()}) {
    if (auto free = probe(path)) return free;
  }
  return std::nullopt;
}

Result<void, DownloadError> finish_download(const std::filesystem::path& models, PartFile& part,
                                            const std::string& digest, std::uint64_t received,
                                            const DownloadSource& source) {
  if (auto own = check_own_folder(models); !own) {
    part.remove();
    return disk(own.error());
  }
  if (received != source.bytes || !check::equal_ignoring_case(digest, source.sha256)) {
    part.remove();
    return unexpected(DownloadError{DownloadError::NotExpected, {}});
  }
  const auto target = models / source.file_name;
  if (::rename(part.path().c_str(), target.c_str()) != 0) {
    const int error = errno;
    part.remove();
    return disk(system_error(target, error));
  }
  (void)fsync_dir(models);
  return {};
}

// The transfer from the request to the model file in place.
Result<void, DownloadError> fetch(Transcriber& t, const api::http::Client& client,
                                  const DownloadSource& source, const DownloadOptions& options,
                                  const std::atomic<bool>& cancel, const std::filesystem::path& models) {
  const std::uint64_t total = source.bytes;
  if (auto free = free_space(t, models); free && *free < total + kFreeSpaceMargin)
    return unexpected(DownloadError{DownloadError::NoSpace, {}});
  if (auto own = check_own_folder(models); !own) return disk(own.error());
  if (auto made = create_private_dirs(models); !made) return disk(made.error());

  PartFile part(models / (source.file_name + ".part"));
  Sha256 sha;
  std::uint64_t received = 0;
  std::uint64_t last_check = 0;
  std::uint64_t last_notice_ms = 0;
  std::optional<DownloadError> failed;

  const auto report_progress = [&] {
    const std::uint64_t now = t.now_ms();
    const bool notify = t.with_state([&](WorkingState& s) {
      s.activity = ModelActivity{ModelActivity::Kind::downloading, received, total};
      if (received != total && since(now, last_notice_ms) < kProgressNoticeMs) return false;
      last_notice_ms = now;
      return true;
    });
    if (notify) t.notify_view();
  };
  const auto sink = [&](std::string_view piece) {
    if (cancel.load()) return false;
    if (!part.created()) {
      if (auto made = part.create(); !made) {
        failed = DownloadError{DownloadError::Disk, made.error()};
        return false;
      }
      report_progress();
    }
    received += piece.size();
    if (last_check == 0 || received - last_check > kFreeSpaceRecheckBytes) {
      last_check = received;
      const std::uint64_t left = total > received ? total - received : 0;
      if (auto free = free_space(t, models); free && *free < left + kFreeSpaceMargin) {
        failed = DownloadError{DownloadError::NoSpace, {}};
        return false;
      }
    }
    if (received > total) {
      // More than the catalogue's size: not the file that was asked for.
      failed = DownloadError{DownloadError::NotExpected, {}};
      return false;
    }
    sha.update(piece);
    if (auto written = part.write(piece); !written) {
      failed = DownloadError{DownloadError::Disk, written.error()};
      return false;
    }
    report_progress();
    return true;
  };

  api::http::StreamRequest request;
  request.url = source.url;
  request.read_timeout = options.read_timeout;
  request.stop = [&] { return cancel.load() || t.stop_requested(); };
  const auto exchange = client.stream(request, sink);

  Result<void, DownloadError> outcome;
  if (failed) {
    outcome = unexpected(*failed);
  } else if (exchange.stopped) {
    outcome = unexpected(DownloadError{DownloadError::Cancelled, {}});
  } else if (!exchange.failure.empty()) {
    outcome = unexpected(DownloadError{DownloadError::Network, exchange.failure});
  } else if (exchange.status < 200 || exchange.status > 299) {
    outcome = unexpected(DownloadError{DownloadError::Network, "HTTP " + std::to_string(exchange.status)});
  } else if (!exchange.complete) {
    outcome = unexpected(DownloadError{DownloadError::Network, "the answer ended early"});
  }
  if (!outcome) {
    part.remove();
    return outcome;
  }
  if (!part.created()) {
    if (auto made = part.create(); !made) return disk(made.error());
  }
  if (auto flushed = part.flush(); !flushed) {
    part.remove();
    return disk(flushed.error());
  }
  const auto digest = hex_lower(sha.finish());
  part.close();
  return finish_download(models, part, digest, received, source);
}

}  // namespace

std::string describe_download_error(const DownloadError& error) {
  switch (error.kind) {
    case DownloadError::Cancelled:
      return "cancelled";
    case DownloadError::NotExpected:
      return "the downloaded file is not the expected model";
    case DownloadError::Network:
      return "network: " + error.text;
    case DownloadError::Disk:
      return "disk: " + error.text;
    case DownloadError::NoSpace:
      return "not enough free space for the model";
  }
  return "cancelled";
}

DownloadSource official_source() {
  const auto& row = official_models()[1];
  DownloadSource source;
  source.name = std::string(row.name);
  source.file_name = std::string(row.file);
  source.sha256 = std::string(row.sha256);
  source.bytes = row.bytes;
  source.url = std::string("https://") + VELMOR_MODEL_HUB_HOST + "/" + VELMOR_MODEL_HUB_ACCOUNT +
               "/whisper.cpp/resolve/" + VELMOR_MODEL_REVISION + "/" + source.file_name;
  return source;
}

void download_model(Transcriber& t, const api::http::Client& client, const DownloadSource& source,
                    const DownloadOptions& options) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const bool started = t.with_state([&](WorkingState& s) {
    if (s.activity.kind == ModelActivity::Kind::downloading) return false;
    s.activity = ModelActivity{ModelActivity::Kind::downloading, 0, source.bytes};
    s.download_cancel = cancel;
    if (s.problem && !is_found_problem(*s.problem)) s.problem.reset();
    return true;
  });
  if (!started) return;
  t.notify_view();

  const auto models = t.parts().folder / "models";
  const auto outcome = fetch(t, client, source, options, *cancel, models);
  const bool present = outcome && official_present(t.facts().official);
  if (present) {
    // The digest was taken as the file arrived: its first load need not hash it again.
    const auto file = models / source.file_name;
    found::LocalDisk disk;
    if (const auto facts = disk.stat(file))
      found::merge_into_file(
          t.found_models_lock(), t.folder() / found::kHashCacheFile,
          {formats::CacheEntry{file, facts->bytes, facts->modified_ms, unicode::to_lower(source.sha256),
                               facts->inode, facts->changed_ms}});
  }

  t.with_state([&](WorkingState& s) {
    if (s.download_cancel == cancel) s.download_cancel.reset();
    if (s.activity.kind == ModelActivity::Kind::downloading) s.activity = ModelActivity{};
    if (outcome) {
      // The new file goes through the speed and accuracy checks again.
      std::erase_if(s.stored.speeds, [&](const formats::SpeedResult& result) {
        return check::equal_ignoring_case(result.model_sha256, source.sha256);
      });
      s.model_present = present;
      return;
    }
    const auto& error = outcome.error();
    if (error.kind != DownloadError::Cancelled) {
      switch (error.kind) {
        case DownloadError::NotExpected:
          s.problem = ProcessingProblem::model_mismatch;
          break;
        case DownloadError::Network:
          s.problem = ProcessingProblem::download_failed;
          break;
        default:
          // A disk that refuses the file is, to the user, a disk without room for it.
          s.problem = ProcessingProblem::no_space;
          break;
      }
    }
    s.download_unfinished = true;
    if (!s.stored.english) s.stored.choice = formats::Choice::server;
  });
  if (!outcome && outcome.error().kind != DownloadError::Cancelled)
    log::warn(kLog, "the speech model could not be downloaded: {}", describe_download_error(outcome.error()));
  t.save();
  if (outcome) {
    // The new file is tested before it transcribes anything; the window shows that test next.
    t.request_model_check();
    t.after_job_queued();
  }
  t.notify_view();
  t.wake_all();
}

void cancel_download(Transcriber& t) {
  t.with_state([](WorkingState& s) {
    if (s.download_cancel) s.download_cancel->store(true);
  });
}

}  // namespace velmor::transcribe::model

namespace velmor::transcribe {

bool start_model_download(std::shared_ptr<Transcriber> transcriber, model::DownloadSource source) {
  // Each download gets a thread of its own; the program's end waits a while for a running one,
  // which the Transcriber's stop ends within 100 ms.
  static TaskThreads downloads("model-download", 4);
  return downloads.spawn([transcriber = std::move(transcriber), source = std::move(source)] {
    const auto client = api::client::download_client();
    model::download_model(*transcriber, *client, source);
  });
}

}  // namespace velmor::transcribe

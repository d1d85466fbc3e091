#pragma once
// The download of the program's own speech model: streamed into a ".part" file in the models
// folder, hashed on the way, with free space watched before and during the transfer, and moved
// into place only when size and digest are the catalogue's. Progress and the outcome live in the
// Transcriber's state; the user can cancel at any time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/http.h"
#include "transcribe/mod.h"
#include "transcribe/model.h"

namespace velmor::transcribe::model {

struct DownloadError {
  enum Kind : std::uint8_t { Cancelled, NotExpected, Network, Disk, NoSpace };
  Kind kind = Cancelled;
  std::string text;  // Network and Disk only
  friend bool operator==(const DownloadError&, const DownloadError&) = default;
};
std::string describe_download_error(const DownloadError& error);

// Room left on top of the bytes still to come.
inline constexpr std::uint64_t kFreeSpaceMargin = 792'723'456;
// Free space is asked again after more than this many bytes since the last look.
inline constexpr std::uint64_t kFreeSpaceRecheckBytes = 67'108'863;
inline constexpr std::uint64_t kProgressNoticeMs = 250;

// The catalogue's q5_0 file at the model hub's pinned revision (build settings).
DownloadSource official_source();

struct DownloadOptions {
  // Tests shorten it; a server silent this long fails the download as a network error.
  std::chrono::seconds read_timeout{60};
};

// Runs one download on the calling thread. A download already running makes it return at once.
void download_model(Transcriber& transcriber, const api::http::Client& client, const DownloadSource& source,
                    const DownloadOptions& options = {});

// Sets the running download's cancel flag; it ends within 100 ms. Nothing without a download.
void cancel_download(Transcriber& transcriber);

}  // namespace velmor::transcribe::model

namespace velmor::transcribe {

// The model download task: a fresh download client and `download_model` on a thread of its own,
// not awaited. Answers false when no thread could be started. The processing choice and the
// transcript sender start it; a second start while one runs ends at once.
bool start_model_download(std::shared_ptr<Transcriber> transcriber, model::DownloadSource source);

}  // namespace velmor::transcribe

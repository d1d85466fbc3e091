#pragma once
// The transcript sender: delivers each finished track's transcript once the upload worker has
// sent the meeting's finish, takes back on the server what a given-up job had sent, and tidies the
// job journal. Failed requests wait per job, longer after each failure, in memory only.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "transcribe/mod.h"
#include "util/thread.h"

namespace velmor::transcribe {

inline constexpr std::chrono::milliseconds kSendPause{10'000};

// One pass over the job journal, oldest job first; requests go out one at a time.
void send_transcripts(Transcriber& transcriber);

// The sender's loop: a pass, the model download when one is owed, then a pause that a stop cuts
// short. Ends on the stop token or the Transcriber's stop.
void transcript_sender(Transcriber& transcriber, std::stop_token stop,
                       const std::function<void()>& start_download,
                       std::chrono::milliseconds pause = kSendPause);

// Starts the thread "transcript-sender", which starts the download of the Transcriber's
// download source when it is owed.
NamedThread start_transcript_sender(std::shared_ptr<Transcriber> transcriber);

}  // namespace velmor::transcribe

#include "transcribe/sender.h"

#include <condition_variable>
#include <mutex>

#include "transcribe/download.h"
#include "transcribe/log_target.h"
#include "util/log.h"

namespace velmor::transcribe {
namespace {

using formats::JobState;
using formats::Track;
using formats::TrackStatus;
using queue::MeetingKnown;

void drop_back_off(Transcriber& t, const std::string& local_id) {
  t.with_state([&](WorkingState& s) { s.send_retries.erase(local_id); });
}

// A client whose requests carry only the job's account's token. None means nothing may go out
// for this job now: the shared client could speak for whoever is signed in.
std::shared_ptr<api::DeviceApi> client_for(const Transcriber& t, const formats::Job& job) {
  const auto& api = t.parts().api;
  if (!api) return nullptr;
  auto pinned = api->for_account(job.account_user_id);
  return pinned ? *pinned : nullptr;
}

void withdrawn_job(Transcriber& t, const formats::Job& job, const std::optional<std::string>& server_id,
                   MeetingKnown known, std::uint64_t now) {
  if (server_id) {
    auto client = client_for(t, job);
    if (!client) {
      t.schedule_send_retry(job.local_id, now);
      return;
    }
    auto deleted = client->delete_transcripts(*server_id);
    if (deleted) {
      (void)t.journal().remove_job(job.local_id);
      drop_back_off(t, job.local_id);
    } else if (deleted.error().code == api::ApiErrorKind::not_found ||
               deleted.error().code == api::ApiErrorKind::meeting_closed) {
      // The meeting is gone or closed on the server: nothing is left to take back.
      (void)t.journal().remove_job(job.local_id);
    } else {
      t.schedule_send_retry(job.local_id, now);
    }
    t.notify_view();
  } else if (known == MeetingKnown::no) {
    // It never reached the server and the upload journal has forgotten it.
    (void)t.journal().remove_job(job.local_id);
    t.notify_view();
  }
  // Otherwise the server id may still come.
}

void queued_job(Transcriber& t, const formats::Job& job, const std::optional<std::string>& server_id,
                MeetingKnown known, std::uint64_t now) {
  const auto& journal = t.journal();
  if (known == MeetingKnown::no) {
    (void)journal.remove_job(job.local_id);
    t.notify_view();
    return;
  }
  const auto ready = formats::tracks_to_send(job);
  if (ready.empty()) {
    if (jobs::is_complete(job)) (void)journal.remove_job(job.local_id);
    return;
  }
  // Transcripts go only after the meeting's finish, so the server knows all its audio.
  const auto& meetings = t.parts().meetings;
  if (!server_id || !meetings || !meetings->finish_sent(job.local_id)) return;
  auto client = client_for(t, job);
  if (!client) {
    t.schedule_send_retry(job.local_id, now);
    return;
  }

  enum class Outcome { none, refused, gone };
  Outcome outcome = Outcome::none;
  for (Track track : ready) {
    auto body = journal.read_body(job.local_id, track);
    if (!body) {
      // Transcribed again by the worker; the rest of its work entry stays.
      (void)journal.mark_track_pending(job.local_id, track);
      continue;
    }
    auto answer = client->put_transcript(*server_id, track, *body);
    if (answer) {
      if (answer->reason)
        log::info(kLog, "the server did not use this computer's transcript: {}",
                  formats::enum_text(*answer->reason));
      (void)journal.set_track_status(job.local_id, track, TrackStatus::sent);
      drop_back_off(t, job.local_id);
      continue;
    }
    const auto reaction = Transcriber::send_reaction(answer.error());
    if (reaction == SendReaction::accepted) {
      // The server already holds a transcript of this track.
      (void)journal.set_track_status(job.local_id, track, TrackStatus::sent);
      continue;
    }
    if (reaction == SendReaction::refused) {
      log::warn(kLog, "the server refused this computer's transcript: {}", answer.error().code_text());
      t.with_state([](WorkingState& s) { s.problem = ProcessingProblem::refused; });
      outcome = Outcome::refused;
    } else if (reaction == SendReaction::gone) {
      outcome = Outcome::gone;
    } else {
      t.schedule_send_retry(job.local_id, now);
    }
    break;
  }

  switch (outcome) {
    case Outcome::refused:
      // A later pass takes back on the server what was already delivered, then removes it.
      journal.withdraw_job(job.local_id);
      break;
    case Outcome::gone:
      (void)journal.remove_job(job.local_id);
      break;
    case Outcome::none:
      if (auto reloaded = journal.load_job(job.local_id); reloaded && jobs::is_complete(*reloaded))
        (void)journal.remove_job(job.local_id);
      break;
  }
  t.notify_view();
}

}  // namespace

void send_transcripts(Transcriber& t) {
  const std::uint64_t now = t.now_ms();
  const auto& meetings = t.parts().meetings;
  for (const auto& job : t.journal().list_jobs()) {
    if (t.stop_requested()) return;
    if (job.state == JobState::collecting) continue;
    const bool waiting = t.with_state([&](const WorkingState& s) {
      auto entry = s.send_retries.find(job.local_id);
      return entry != s.send_retries.end() && entry->second.due_ms > now;
    });
    if (waiting) continue;
    const MeetingKnown known = meetings ? meetings->knows_meeting(job.local_id) : MeetingKnown::yes;
    // An upload journal that cannot say now is asked again in a later pass: nothing is removed
    // or taken back on a failed read.
    if (known == MeetingKnown::unknown) continue;
    std::optional<std::string> server_id = job.server_id;
    if (!server_id && meetings) {
      server_id = meetings->server_id(job.local_id);
      if (server_id) (void)t.journal().set_server_id(job.local_id, *server_id);
    }
    if (job.state == JobState::withdrawn) {
      withdrawn_job(t, job, server_id, known, now);
    } else {
      queued_job(t, job, server_id, known, now);
    }
  }
}

void transcript_sender(Transcriber& t, std::stop_token stop, const std::function<void()>& start_download,
                       std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any woken;
  while (!stop.stop_requested() && !t.stop_requested()) {
    send_transcripts(t);
    if (t.auto_download_wanted() && start_download) start_download();
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, pause, [] { return false; });
  }
}

NamedThread start_transcript_sender(std::shared_ptr<Transcriber> transcriber) {
  return NamedThread("transcript-sender", [transcriber = std::move(transcriber)](std::stop_token stop) {
    transcript_sender(*transcriber, stop,
                      [&] { start_model_download(transcriber, transcriber->parts().download); });
  });
}

}  // namespace velmor::transcribe

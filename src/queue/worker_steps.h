#pragma once
#include <memory>
#include <string>

#include "api/device_api.h"

#include "formats/device_api.h"
#include "queue/files.h"
#include "queue/log_target.h"
#include "queue/worker.h"
#include "util/log.h"

// A worker step carried out against the device API. `Api` is the device API client pinned to
// the meeting's account (its `for_account` copy): every operation answers its record, or
// nothing, or an ApiError. Server errors never come back as errors: they become outcomes.
namespace velmor::queue::worker {

template <class Api>
QueueResult<StepOutcome> run_step(const WorkStep& step, Queue& queue, const MeetingRow& m, Api& api) {
  using K = WorkStep::Kind;
  const std::string& id = m.local_id;
  switch (step.kind) {
    case K::RemoveLocal:
      return remove_meeting(queue, m);
    case K::Sent:
      return StepOutcome::cont();
    case K::Create: {
      auto request = TRY(parse_json<formats::CreateMeetingRequest>(m.create_body));
      // The user made the meeting private, but the journal could not take the mark yet: it is
      // stored first, so the meeting is never created without it.
      if (!request.private_ && !m.private_pending && kept_private(queue.queue_folder(), id)) {
        TRY(queue.mark_private(id));
        remove_private_mark(queue.queue_folder(), id);
        return StepOutcome::cont();
      }
      // A meeting marked private before it exists on the server is created private, so it is never
      // public there, not even until the mark follows.
      if (m.private_pending) request.private_ = true;
      // A discard became pending before any create was tried: the sweep removes the meeting.
      if (TRY(queue.mark_create_tried(id)) == 0) return StepOutcome::cont();
      auto created = api.create_meeting(request);
      if (created) {
        TRY(queue.set_server_id(id, created->meeting_id));
        log::debug(kLog, "meeting {} created on the server", id);
        return StepOutcome::cont();
      }
      if (created.error().code == api::ApiErrorKind::not_permitted && request.private_) {
        log::info(kLog, "meeting {}: private is not allowed in this workspace; creating it without", id);
        request.private_ = false;
        const std::string body = TRY(compact_json(request));
        TRY(queue.set_create_body(id, body));
        return StepOutcome::cont();
      }
      return on_meeting_error(queue, m, created.error(), Stage::meeting_request);
    }
    case K::Discard: {
      if (!m.server_id) return StepOutcome::cont();
      auto discarded = api.discard_meeting(*m.server_id);
      if (!discarded) return on_meeting_error(queue, m, discarded.error(), Stage::discard);
      TRY(queue.mark_discard_sent(id));
      log::info(kLog, "meeting {} discarded on the server", id);
      return StepOutcome::cont();
    }
    case K::MarkPrivate: {
      if (!m.server_id) return StepOutcome::cont();
      auto marked = api.mark_private(*m.server_id, true);
      if (!marked && marked.error().code == api::ApiErrorKind::not_permitted) {
        log::info(kLog, "meeting {}: private is not allowed in this workspace; uploading it as it is", id);
      } else if (!marked) {
        return on_meeting_error(queue, m, marked.error(), Stage::meeting_request);
      }
      TRY(queue.clear_private_pending(id));
      return StepOutcome::cont();
    }
    case K::Finish: {
      if (!m.server_id || !m.finish_body) return StepOutcome::cont();
      const auto finish = TRY(parse_json<formats::FinishRequest>(*m.finish_body));
      auto finished = api.finish_meeting(*m.server_id, finish);
      if (!finished) return on_meeting_error(queue, m, finished.error(), Stage::meeting_request);
      TRY(queue.mark_finish_sent(id));
      TRY(check_meeting_sent(queue, id));
      return StepOutcome::cont();
    }
    case K::UploadPiece: {
      if (!m.server_id || !step.piece) return StepOutcome::cont();
      const PieceRow& p = *step.piece;
      auto file = open_piece_file(queue, p);
      if (!file) return std::move(file.error());
      std::optional<formats::PieceLink> link;
      if (link_still_usable(p, queue.now_ms())) {
        if (auto stored = parse_json<formats::PieceLink>(*p.link_json)) link = std::move(*stored);
      }
      const formats::Track track = p.track;
      if (!link) {
        formats::UploadLinkRequest request{track, p.n, p.bytes, p.sha256, p.start_offset_ms, p.duration_ms};
        auto fresh = api.piece_upload_link(*m.server_id, request);
        if (!fresh) return on_piece_error(queue, m, p, fresh.error(), Stage::link_or_confirm);
        const std::string json = TRY(compact_json(*fresh));
        TRY(store_piece_link(queue, p, json, link_lifetime_ms(fresh->expires_at, fresh->server_time)));
        link = std::move(*fresh);
      }
      auto uploaded = api.upload_piece(*link, file->get());
      if (!uploaded) return on_piece_error(queue, m, p, uploaded.error(), Stage::piece_upload);
      auto confirmed = api.confirm_piece(*m.server_id, formats::PieceConfirmRequest{track, p.n});
      if (!confirmed) return on_piece_error(queue, m, p, confirmed.error(), Stage::link_or_confirm);
      return piece_confirmed(queue, m, p, confirmed->confirmed, confirmed->received.mic,
                             confirmed->received.call);
    }
  }
  return StepOutcome::cont();
}

// The worker's steps against `api`: each meeting's requests go through the copy pinned to the
// meeting's account (`for_account`), so they never carry another account's token; `api`
// itself only when no pinned copy is given.
template <class Api>
StepRunner step_runner(Queue& queue, std::shared_ptr<Api> api) {
  return
      [&queue, api = std::move(api)](const WorkStep& step, const MeetingRow& m) -> QueueResult<StepOutcome> {
        auto pinned = api->for_account(m.account_user_id);
        if (pinned && *pinned) return run_step(step, queue, m, **pinned);
        return run_step(step, queue, m, *api);
      };
}

// The worker's steps against the program's device API client (the real one, or any other).
StepRunner device_step_runner(Queue& queue, std::shared_ptr<api::DeviceApi> api);

}  // namespace velmor::queue::worker

#include "runtime/loop.h"

#include <algorithm>
#include <exception>

#include "runtime/log_target.h"
#include "util/log.h"
#include "util/overloaded.h"

namespace velmor::runtime {

bool is_start_kind(const session::SessionEvent& event) {
  if (std::holds_alternative<session::event::CallStarted>(event)) return true;
  if (std::holds_alternative<session::event::RecordNow>(event)) return true;
  if (const auto* answer = std::get_if<session::event::AskAnswered>(&event)) return answer->record;
  return false;
}

ControllerLoop::ControllerLoop(std::unique_ptr<ControllerCore> core, std::shared_ptr<CommandChannel> commands,
                               std::shared_ptr<LoopShared> shared, std::shared_ptr<const Clock> clock,
                               LoopProbes probes, LoopTiming timing)
    : core_(std::move(core)),
      commands_(std::move(commands)),
      shared_(std::move(shared)),
      clock_(std::move(clock)),
      probes_(std::move(probes)),
      timing_(timing),
      last_tick_(clock_->mono_ms()) {}

void ControllerLoop::run() {
  while (pass()) {
  }
}

bool ControllerLoop::pass() {
  std::optional<ControllerCommand> received = commands_->recv_for(timing_.receive);
  const bool closed = !received && commands_->closed();
  if (stopped_) {
    if (closed) return false;
    stopped_pass(std::move(received));
    return true;
  }
  std::optional<ReplySender<bool>> barrier;
  try {
    if (closed) {
      release_held();
      return false;
    }
    normal_pass(received, barrier);
  } catch (...) {
    enter_stopped_mode();
  }
  // Answered only now, so its asker knows that everything sent before it was carried out and
  // the resulting status is published; a panic still answers it.
  if (barrier) barrier->send(true);
  return true;
}

void ControllerLoop::normal_pass(std::optional<ControllerCommand>& received,
                                 std::optional<ReplySender<bool>>& barrier) {
  release_held();
  if (received) dispatch(*received, barrier);
  shared_->held_starts.store(held_.size());
  // Due by elapsed time, so a steady stream of commands does not put the tick off.
  const std::uint64_t now = clock_->mono_ms();
  if (now - last_tick_ >= timing_.tick_ms) {
    core_->tick();
    last_tick_ = now;
  }
  status_pass();
}

bool ControllerLoop::starts_wait() const {
  return hold_predicate_ && *hold_predicate_ && (*hold_predicate_)();
}

bool ControllerLoop::recovery_held() const {
  return std::any_of(held_.begin(), held_.end(),
                     [](const Held& h) { return std::holds_alternative<HeldRecovery>(h); });
}

void ControllerLoop::release_held() {
  if (held_.empty()) return;
  if (starts_wait()) return;
  std::deque<Held> items = std::exchange(held_, {});
  // A start never overtakes the recovery waiting before it: the unfinished meeting is
  // continued or finished first.
  bool blocked = false;
  for (auto& item : items) {
    if (std::holds_alternative<HeldRecovery>(item)) {
      if (blocked || !context_seen_ || starts_wait()) {
        held_.push_back(std::move(item));
        blocked = true;
      } else {
        core_->recover_journal();
      }
      continue;
    }
    auto& event = std::get<session::SessionEvent>(item);
    const bool waits = starts_wait();
    if (is_start_kind(event) && (waits || blocked)) {
      if (waits) log::info(kLog, "a recording start waits for the update install");
      held_.push_back(std::move(item));
      continue;
    }
    if (std::holds_alternative<session::event::RecordNow>(event)) status_.recording_failed = false;
    core_->feed(event);
  }
}

void ControllerLoop::dispatch_event(session::SessionEvent event) {
  if (is_start_kind(event)) {
    const bool waits = starts_wait();
    if (waits || recovery_held()) {
      if (waits) log::info(kLog, "a recording start waits for the update install");
      held_.push_back(std::move(event));
      return;
    }
  }
  if (const auto* ended = std::get_if<session::event::CallEnded>(&event)) {
    std::erase_if(held_, [&](const Held& h) {
      const auto* held_event = std::get_if<session::SessionEvent>(&h);
      if (!held_event) return false;
      const auto* started = std::get_if<session::event::CallStarted>(held_event);
      return started && started->call.app_id == ended->key;
    });
  }
  if (const auto* moved = std::get_if<session::event::CallMoved>(&event)) {
    // A start still held names the process that is gone: it starts on the new one when released.
    for (auto& h : held_) {
      auto* held_event = std::get_if<session::SessionEvent>(&h);
      auto* started = held_event ? std::get_if<session::event::CallStarted>(held_event) : nullptr;
      if (started && started->call.app_id == moved->call.app_id && started->call.app == moved->call.app)
        started->call = moved->call;
    }
  }
  if (std::holds_alternative<session::event::RecordNow>(event)) status_.recording_failed = false;
  core_->feed(event);
}

void ControllerLoop::dispatch(ControllerCommand& command, std::optional<ReplySender<bool>>& barrier) {
  std::visit(Overloaded{
                 [&](command::Event& c) { dispatch_event(std::move(c.event)); },
                 [&](command::SetMicDevice& c) { core_->set_mic_device(std::move(c.device_id)); },
                 [&](command::SetRecordingContext& c) {
                   if (c.context) {
                     // A recording's mute warning is about that account's meeting: a sign-out or
                     // another account does not inherit it.
                     if (context_user_ && *context_user_ != c.context->user_id)
                       status_.mute_unreadable = false;
                     context_user_ = c.context->user_id;
                     core_->set_recording_context(*c.context);
                   }
                   if (!context_seen_) {
                     context_seen_ = true;
                     release_held();
                   }
                 },
                 [&](command::DiscardMeeting& c) { core_->discard_by_id(c.local_id); },
                 [&](command::RecordPolicy& c) { core_->apply_record_policy(c.policy); },
                 [&](command::RecoverJournal&) {
                   if (starts_wait() || !context_seen_) {
                     held_.push_back(HeldRecovery{});
                   } else {
                     core_->recover_journal();
                   }
                 },
                 [&](command::Tick&) {
                   core_->tick();
                   last_disk_check_.reset();
                 },
                 [&](command::Barrier& c) { barrier.emplace(std::move(c.reply)); },
                 [&](command::UpdateGate& c) {
                   c.reply.send(GateAnswer{core_->status(), core_->meeting_pending(),
                                           shared_->level_test_running.load()});
                 },
                 [&](command::HoldStarts& c) { hold_predicate_ = std::move(c.predicate); },
             },
             command);
}

void ControllerLoop::status_pass() {
  using Tag = session::controller::ControllerNotice::Tag;
  const auto recording = core_->status();
  if (recording && last_meeting_ != recording->local_id) {
    status_.mute_unreadable = false;
    status_.mute_needs_accessibility = false;
    status_.mic_channel_lost = false;
    status_.call_channel_lost = false;
    status_.recording_failed = false;
    if (shared_->recent) shared_->recent->forget_notice();
  }
  for (const auto& notice : core_->take_notices()) {
    switch (notice.tag) {
      case Tag::StartFailed:
      case Tag::WriterFailed:
      case Tag::PieceNotQueued:
        status_.recording_failed = true;
        break;
      case Tag::CallAudioMissing:
        status_.call_channel_lost = true;
        break;
      case Tag::MicGaveUp:
        status_.mic_channel_lost = true;
        break;
      case Tag::MuteUnknown:
        if (!probes_.accessibility_ok || probes_.accessibility_ok()) {
          status_.mute_unreadable = true;
        } else {
          status_.mute_needs_accessibility = true;
        }
        break;
      case Tag::DiskLow:
        status_.low_disk = true;
        break;
      case Tag::MicOnFallback:
      case Tag::NotSignedIn:
        break;
    }
  }
  if (recording) {
    last_meeting_ = recording->local_id;
  } else {
    status_.mic_channel_lost = false;
    status_.call_channel_lost = false;
  }
  if (status_.mute_needs_accessibility && probes_.accessibility_ok && probes_.accessibility_ok()) {
    status_.mute_needs_accessibility = false;
  }

  const std::uint64_t now = clock_->mono_ms();
  if (!last_disk_check_ || now - *last_disk_check_ >= timing_.disk_check_ms) {
    last_disk_check_ = now;
    const auto free = probes_.free_space ? probes_.free_space() : std::nullopt;
    status_.low_disk = free && *free < session::controller::kLowDiskBytes;
  }
  status_.mic_on_fallback = recording && core_->mic_on_fallback();
  status_.capture_stalled = recording && probes_.stall_probe && probes_.stall_probe();
  status_.recording = recording;
  status_.awaiting_call = core_->awaiting_call();
  status_.asked_call = core_->asked_call();
  publish(status_);
}

void ControllerLoop::publish(const ControllerStatus& status) {
  {
    std::lock_guard lock(shared_->status_mutex);
    if (shared_->status == status) return;
    shared_->status = status;
  }
  shared_->changed.notify();
}

void ControllerLoop::enter_stopped_mode() {
  log::error(kLog, "the recording controller panicked: it is stopped until the app restarts");
  try {
    core_->halt();
  } catch (...) {
    log::error(kLog, "the capture could not be stopped cleanly after the panic");
  }
  stopped_ = true;
  status_ = ControllerStatus{};
  status_.controller_stopped = true;
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status = status_;
  }
  shared_->changed.notify();
}

void ControllerLoop::stopped_pass(std::optional<ControllerCommand> received) {
  if (!received) return;
  if (auto* gate = std::get_if<command::UpdateGate>(&*received)) {
    gate->reply.send(GateAnswer{});
  } else if (auto* barrier = std::get_if<command::Barrier>(&*received)) {
    barrier->reply.send(true);
  }
}

}  // namespace velmor::runtime

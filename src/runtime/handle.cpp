#include "runtime/handle.h"

#include <algorithm>

#include "runtime/log_target.h"
#include "update/version.h"
#include "util/log.h"

namespace velmor::runtime {
namespace {
constexpr auto kJoinTimeout = std::chrono::seconds(5);
}  // namespace

// ---- update link ------------------------------------------------------------------------------

void UpdateLink::attach(std::shared_ptr<Updater> updater) {
  std::lock_guard lock(mutex_);
  updater_ = std::move(updater);
}

bool UpdateLink::attached() {
  std::lock_guard lock(mutex_);
  return updater_ != nullptr;
}

bool UpdateLink::request_locked(UpdateTrigger trigger) {
  if (!updater_) return false;
  if (trigger == UpdateTrigger::Runtime) {
    const std::uint64_t now = clock_->mono_ms();
    const std::uint64_t since = last_request_ms_ && now > *last_request_ms_ ? now - *last_request_ms_ : 0;
    if (last_request_ms_ && since < throttle_ms_) return false;
    last_request_ms_ = now;
  }
  updater_->request_check(trigger);
  return true;
}

bool UpdateLink::request_check(UpdateTrigger trigger) {
  std::lock_guard lock(mutex_);
  return request_locked(trigger);
}

void UpdateLink::notify_wake() {
  std::lock_guard lock(mutex_);
  if (updater_) updater_->request_check(UpdateTrigger::Wake);
}

void UpdateLink::check_if_outdated(const std::string& app_version,
                                   const std::optional<std::string>& min_version) {
  std::lock_guard lock(mutex_);
  if (updater_ && update::is_outdated(app_version, min_version)) {
    request_locked(UpdateTrigger::Outdated);
  }
}

// ---- handle -----------------------------------------------------------------------------------

RuntimeHandle::RuntimeHandle(RuntimeInputs inputs)
    : inputs_(std::move(inputs)),
      shared_(std::make_shared<LoopShared>()),
      commands_(std::make_shared<CommandChannel>()),
      queue_view_(inputs_.queue_view_reuse_ms),
      update_link_(inputs_.clock),
      ui_language_(inputs_.ui_language),
      input_device_(inputs_.mic_device) {
  shared_->recent = std::make_shared<RecentState>(inputs_.clock);
  if (!inputs_.queue_views && inputs_.queue) inputs_.queue_views = queue_views(inputs_.queue);
}

RuntimeHandle::~RuntimeHandle() {
  commands_->close();
  if (thread_.joinable()) thread_.join_for(kJoinTimeout);
}

PolicyState RuntimeHandle::policy() {
  std::lock_guard lock(policy_mutex_);
  return policy_;
}

std::vector<formats::AttentionCode> RuntimeHandle::permission_codes() {
  std::lock_guard lock(codes_mutex_);
  return permission_codes_;
}

std::uint8_t RuntimeHandle::sign_in_code() {
  std::lock_guard lock(codes_mutex_);
  return sign_in_code_;
}

void RuntimeHandle::change_policy(const std::function<void(PolicyState&)>& change) {
  session::machine::RecordPolicyInputs inputs;
  {
    std::lock_guard lock(policy_mutex_);
    change(policy_);
    inputs = policy_inputs(policy_);
  }
  send_command(*this, command::RecordPolicy{inputs});
}

void RuntimeHandle::settings_applied(const AppliedSettings& settings) {
  if (inputs_.detector) {
    std::lock_guard lock(detector_mutex_);
    inputs_.detector->apply_settings(settings.extra_apps);
  }
  change_policy([&](PolicyState& p) {
    p.settings_known = true;
    p.record_mode = settings.record_mode;
    p.paused_until = settings.paused_until;
  });
  changed().notify();
  {
    std::lock_guard lock(policy_mutex_);
    policy_.private_allowed = settings.private_allowed;
    policy_.consent_line = settings.consent_line;
  }
  {
    std::lock_guard lock(min_version_mutex_);
    min_app_version_ = settings.min_app_version;
  }
  update_link_.check_if_outdated(inputs_.app_version, settings.min_app_version);
  {
    std::lock_guard lock(policy_mutex_);
    policy_.language = settings.language;
  }
  ui_language_.store(settings.language);
  changed().notify();
}

void RuntimeHandle::paused_until_changed(std::optional<UtcTime> paused_until) {
  change_policy([&](PolicyState& p) { p.paused_until = paused_until; });
  changed().notify();
}

void RuntimeHandle::settings_cleared() {
  {
    std::lock_guard lock(min_version_mutex_);
    min_app_version_.reset();
  }
  change_policy([](PolicyState& p) {
    p.settings_known = false;
    p.paused_until.reset();
    p.language.reset();
    p.private_allowed = true;
    p.consent_line.reset();
  });
  changed().notify();
  if (inputs_.detector) {
    std::lock_guard lock(detector_mutex_);
    inputs_.detector->apply_settings({});
  }
}

// ---- commands ---------------------------------------------------------------------------------

void send_command(RuntimeHandle& handle, ControllerCommand command) {
  bool sent = false;
  {
    std::lock_guard lock(handle.commands_mutex_);
    sent = handle.commands_->try_send(std::move(command));
  }
  if (!sent) log::error(kLog, "the recording controller is not running");
}

bool ask_with_reply(RuntimeHandle& handle, std::chrono::steady_clock::time_point deadline) {
  auto [sender, receiver] = reply_channel<bool>();
  send_command(handle, command::Barrier{std::move(sender)});
  const auto left =
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  if (receiver->recv_for(left)) return true;
  log::warn(kLog, "the recording controller did not answer in time");
  return false;
}

GateAnswer update_gate(RuntimeHandle* handle, std::chrono::milliseconds wait) {
  if (!handle) return GateAnswer{};
  auto [sender, receiver] = reply_channel<GateAnswer>();
  send_command(*handle, command::UpdateGate{std::move(sender)});
  if (auto answer = receiver->recv_for(wait)) return *answer;
  log::warn(kLog, "the recording controller did not answer the update's gate in time");
  return GateAnswer{std::nullopt, true, false};
}

void hold_starts_while(RuntimeHandle& handle, std::shared_ptr<Updater> updater) {
  std::weak_ptr<Updater> weak = updater;
  auto predicate = std::make_unique<std::function<bool()>>([weak] {
    auto live = weak.lock();
    return live && live->installing();
  });
  send_command(handle, command::HoldStarts{std::move(predicate)});
  std::optional<std::string> min_version;
  {
    std::lock_guard lock(handle.min_version_mutex_);
    min_version = handle.min_app_version_;
  }
  if (update::is_outdated(handle.inputs_.app_version, min_version)) {
    updater->request_check(UpdateTrigger::Outdated);
  }
  handle.update_link_.attach(std::move(updater));
  handle.changed().notify();
}

void send_user_action(RuntimeHandle& handle, const session::UserAction& action) {
  using Kind = session::UserAction::Kind;
  switch (action.kind) {
    case Kind::Tick:
      send_command(handle, command::Tick{});
      break;
    case Kind::AnswerAsk: {
      if (handle.inputs_.detector) {
        std::lock_guard lock(handle.detector_mutex_);
        auto prompt = handle.inputs_.detector->take_prompt();
        if (!action.record && prompt) handle.inputs_.detector->decline(*prompt);
      }
      send_command(handle, command::Event{session::event::AskAnswered{action.record}});
      break;
    }
    default:
      // Pause, resume and stop carry the time the user asked, not the time they are handled.
      if (auto event = session::event_for(action, handle.inputs_.clock->mono_ms())) {
        send_command(handle, command::Event{std::move(*event)});
      }
      break;
  }
  handle.changed().notify();
}

// ---- setters ----------------------------------------------------------------------------------

void set_first_run_done(RuntimeHandle& handle, bool done) {
  handle.change_policy([&](PolicyState& p) { p.first_run_done = done; });
  handle.changed().notify();
}

void set_call_audio_available(RuntimeHandle& handle, bool available) {
  handle.change_policy([&](PolicyState& p) { p.call_audio_available = available; });
  handle.changed().notify();
}

void set_badge_visible(RuntimeHandle& handle, bool visible) {
  {
    std::lock_guard lock(handle.policy_mutex_);
    handle.policy_.badge_visible = visible;
  }
  handle.changed().notify();
}

void set_sign_in_status(RuntimeHandle& handle, std::uint8_t code) {
  {
    std::lock_guard lock(handle.codes_mutex_);
    handle.sign_in_code_ = code;
  }
  if (code == static_cast<std::uint8_t>(formats::AttentionCode::app_outdated)) {
    handle.update_link_.request_check(UpdateTrigger::Runtime);
  }
  handle.changed().notify();
}

void end_controller(RuntimeHandle& handle) {
  handle.commands_->close();
  if (handle.thread_.joinable()) handle.thread_.join_for(kJoinTimeout);
}

void set_settings_unreadable(RuntimeHandle& handle, bool unreadable) {
  if (handle.settings_unreadable_.exchange(unreadable) != unreadable) handle.changed().notify();
}

void set_permission_codes(RuntimeHandle& handle, std::vector<formats::AttentionCode> codes) {
  {
    std::lock_guard lock(handle.codes_mutex_);
    handle.permission_codes_ = std::move(codes);
  }
  handle.changed().notify();
}

void set_update_state(RuntimeHandle& handle, formats::UpdateState state, std::optional<std::string> text) {
  {
    std::lock_guard lock(handle.update_state_mutex_);
    handle.update_state_ = formats::UpdateView{state, std::move(text)};
  }
  handle.changed().notify();
}

void set_seen_store(RuntimeHandle& handle, std::shared_ptr<seen::SeenStore> store) {
  std::lock_guard lock(handle.seen_mutex_);
  handle.seen_store_ = std::move(store);
}

void apply_detection(RuntimeHandle& handle, detect::PollReport report) {
  const std::shared_ptr<CallDetector>& detector = handle.inputs_.detector;
  if (!detector) return;
  if (report.complete) {
    std::shared_ptr<seen::SeenStore> store;
    {
      std::lock_guard lock(handle.seen_mutex_);
      store = handle.seen_store_;
    }
    if (store) {
      std::vector<formats::ExtraApp> extra_apps;
      {
        std::lock_guard lock(handle.detector_mutex_);
        extra_apps = detector->extra_apps();
      }
      const auto found = detector->find_new_apps(report.observations, handle.inputs_.platform, extra_apps);
      if (!found.empty() && store->save(found)) handle.changed().notify();
    }
  }
  std::vector<session::SessionEvent> events;
  {
    std::lock_guard lock(handle.detector_mutex_);
    events = detector->step(std::move(report));
  }
  for (auto& event : events) send_command(handle, command::Event{std::move(event)});
  if (!events.empty()) handle.changed().notify();
}

std::optional<account::AccountInfo> sync_account(RuntimeHandle& handle) {
  std::optional<account::AccountInfo> current;
  if (handle.inputs_.account_reader) current = handle.inputs_.account_reader();
  if (handle.inputs_.signed_in && handle.inputs_.signed_in()) {
    bool cleared = false;
    {
      std::lock_guard lock(handle.codes_mutex_);
      if (handle.sign_in_code_ != kNoSignInCode) {
        handle.sign_in_code_ = kNoSignInCode;
        cleared = true;
      }
    }
    if (cleared) handle.changed().notify();
  }
  const std::optional<std::string> user_id = current ? current->user_id : std::nullopt;
  // Held across the send and the reset, so concurrent calls hand each change over once.
  std::lock_guard lock(handle.last_account_mutex_);
  if (!handle.last_account_ || *handle.last_account_ != user_id) {
    auto context = std::make_unique<RecordingContext>();
    context->user_id = user_id.value_or("");
    context->app_version = handle.inputs_.app_version;
    context->os = handle.inputs_.os;
    context->input_device = formats::kDefaultInputDevice;
    send_command(handle, command::SetRecordingContext{std::move(context)});
    handle.recent().reset();
    handle.recent().wake().notify();
    handle.last_account_ = user_id;
  }
  return current;
}

void sync_input_device(RuntimeHandle& handle, std::optional<std::string> chosen) {
  {
    std::lock_guard lock(handle.input_device_mutex_);
    if (handle.input_device_ == chosen) return;
    handle.input_device_ = chosen;
  }
  send_command(handle, command::SetMicDevice{std::move(chosen)});
  handle.changed().notify();
}

// ---- status view ------------------------------------------------------------------------------

formats::Snapshot build_status(RuntimeHandle& handle) {
  StatusInputs in;
  in.account = sync_account(handle);
  in.controller = handle.controller_status();
  in.policy = handle.policy();
  if (in.policy.paused_until && *in.policy.paused_until <= handle.inputs_.clock->now())
    in.policy.paused_until.reset();
  const std::string user_id = in.account && in.account->user_id ? *in.account->user_id : std::string();
  in.queue =
      handle.queue_view_.get(handle.inputs_.queue_views.get(), user_id, handle.inputs_.clock->mono_ms());
  std::vector<std::string> sent_ids;
  for (const auto& meeting : in.queue.pending) {
    if (meeting.server_id) sent_ids.push_back(*meeting.server_id);
  }
  const auto recent = handle.recent().note_pending(sent_ids);
  for (const auto& item : recent.items) in.recent.push_back(recent_view(item));
  if (recent.notice && handle.inputs_.clock->now() - recent.notice->raised_at < kNoticeLife) {
    const auto& notice = *recent.notice;
    std::optional<std::vector<formats::SentToView>> sent_to;
    if (!notice.sent_to.empty()) sent_to = notice.sent_to;
    in.latest = LatestItem{notice.meeting_id,   notice.title,  notice.url,
                           notice.duration_min, notice.review, std::move(sent_to)};
  }
  if (handle.inputs_.detector) {
    std::lock_guard lock(handle.detector_mutex_);
    auto matches = handle.inputs_.detector->started_matches();
    if (!matches.empty()) in.call_detected = matches.front();
  }
  {
    std::lock_guard lock(handle.codes_mutex_);
    in.contributed = handle.permission_codes_;
    if (handle.sign_in_code_ != kNoSignInCode) {
      const auto code = static_cast<formats::AttentionCode>(handle.sign_in_code_);
      if (std::find(in.contributed.begin(), in.contributed.end(), code) == in.contributed.end()) {
        in.contributed.push_back(code);
      }
    }
  }
  if (handle.windows_too_old_.load()) in.contributed.push_back(formats::AttentionCode::windows_too_old);
  // A refresh in the run that cannot read the keychain says so as the resume at start does.
  if (handle.inputs_.keychain_unreadable && handle.inputs_.keychain_unreadable() &&
      std::find(in.contributed.begin(), in.contributed.end(), formats::AttentionCode::keychain_unreadable) ==
          in.contributed.end()) {
    in.contributed.push_back(formats::AttentionCode::keychain_unreadable);
  }
  if (handle.inputs_.server_unreachable && handle.inputs_.server_unreachable())
    in.contributed.push_back(formats::AttentionCode::server_unreachable);
  std::optional<std::string> min_version;
  {
    std::lock_guard lock(handle.min_version_mutex_);
    min_version = handle.min_app_version_;
  }
  if (update::is_outdated(handle.inputs_.app_version, min_version)) {
    in.contributed.push_back(formats::AttentionCode::app_outdated);
  }
  in.sign_in_ended = handle.inputs_.status_check && handle.inputs_.status_check();
  in.settings_unreadable = handle.settings_unreadable_.load();
  in.platform = handle.inputs_.platform;
  in.app_version = handle.inputs_.app_version;
  in.ui_language = handle.ui_language_.load();
  {
    std::lock_guard lock(handle.update_state_mutex_);
    in.update = handle.update_state_;
  }
  return status_view(in, attention_codes(in));
}

// ---- start ------------------------------------------------------------------------------------

std::shared_ptr<RuntimeHandle> start_controller_with(RuntimeInputs inputs,
                                                     std::unique_ptr<ControllerCore> core) {
  auto handle = std::make_shared<RuntimeHandle>(std::move(inputs));
  auto& in = handle->inputs_;
  if (in.queue) {
    UpdateLink* link = &handle->update_link_;
    std::weak_ptr<RuntimeHandle> weak = handle;
    in.queue->set_hold_hook([weak, link](const queue::QueueHold& hold) {
      if (hold.kind != queue::QueueHold::Kind::AppOutdated) return;
      if (auto live = weak.lock()) link->request_check(UpdateTrigger::Runtime);
    });
    // The controller port: a meeting discarded elsewhere reaches the controller as a command.
    std::weak_ptr<CommandChannel> port = handle->commands_;
    in.queue->set_gone_hook([port](const std::string& local_id) {
      if (auto channel = port.lock()) channel->try_send(command::DiscardMeeting{local_id});
    });
    std::weak_ptr<RuntimeHandle> for_change = handle;
    in.queue->set_change_hook([for_change] {
      if (auto live = for_change.lock()) live->queue_changed().notify();
    });
  }
  auto loop = std::make_shared<ControllerLoop>(std::move(core), handle->commands_, handle->shared_, in.clock,
                                               in.probes, in.timing);
  try {
    auto body = [loop](std::stop_token) { loop->run(); };
    handle->thread_ = in.start_thread ? in.start_thread("recording-controller", body)
                                      : NamedThread("recording-controller", body);
  } catch (const std::exception& e) {
    log::error(kLog, "the recording controller could not start its thread: {}", e.what());
    handle->commands_->close();
    return handle;
  }
  send_command(*handle, command::RecordPolicy{session::machine::RecordPolicyInputs{}});
  return handle;
}

std::shared_ptr<RuntimeHandle> start_controller(RuntimeInputs inputs,
                                                session::controller::ControllerInputs controller) {
  if (!inputs.probes.free_space) {
    inputs.probes.free_space =
        controller.free_space ? controller.free_space : session::folder_free_space(controller.queue_folder);
  }
  return start_controller_with(std::move(inputs), session_core(std::move(controller)));
}

}  // namespace velmor::runtime

#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "formats/device_api.h"
#include "formats/snapshot.h"
#include "runtime/account.h"
#include "runtime/commands.h"
#include "runtime/loop.h"
#include "runtime/policy.h"
#include "runtime/ports.h"
#include "runtime/recent.h"
#include "runtime/seen.h"
#include "runtime/status.h"
#include "session/controller.h"
#include "settings/observer.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/thread.h"

namespace velmor::runtime {

using settings::AppliedSettings;
using settings::SettingsObserver;

// The updater once it is set up. The server's outdated answers come often (every held upload,
// every sign-in), so a `Runtime` check is asked for at most once per minute; the other causes
// are rare and pass straight through.
class UpdateLink {
 public:
  UpdateLink(std::shared_ptr<const Clock> clock, std::uint64_t throttle_ms = 60'000)
      : clock_(std::move(clock)), throttle_ms_(throttle_ms) {}
  void attach(std::shared_ptr<Updater> updater);
  bool attached();
  // Answers whether a request was sent.
  bool request_check(UpdateTrigger trigger = UpdateTrigger::Runtime);
  // After a wake: the update task decides itself when to check, so this is never held back.
  void notify_wake();
  // Asks only when the build is older than `min_version`, under the same lock.
  void check_if_outdated(const std::string& app_version, const std::optional<std::string>& min_version);

 private:
  bool request_locked(UpdateTrigger trigger);
  const std::shared_ptr<const Clock> clock_;
  const std::uint64_t throttle_ms_;
  std::mutex mutex_;
  std::shared_ptr<Updater> updater_;
  std::optional<std::uint64_t> last_request_ms_;
};

inline constexpr std::uint8_t kNoSignInCode = 255;

struct RuntimeInputs {
  std::shared_ptr<const Clock> clock;
  std::string app_version;
  formats::DeviceOs os;
  formats::Platform platform = formats::Platform::windows;
  // The UI language while no account's settings or account say one: the last account's, from its
  // settings kept in prefs.json, else the system's.
  formats::Language ui_language = formats::Language::en;
  // The signed-in account, else the remembered one (see account::info).
  std::function<std::optional<account::AccountInfo>()> account_reader;
  // The session's sign-in was ended (not by the user).
  std::function<bool()> status_check;
  // A sign-in session exists.
  std::function<bool()> signed_in;
  // The session's last read of the refresh credential found the keychain locked or absent.
  std::function<bool()> keychain_unreadable;
  // The device API's last request got no answer from the server.
  std::function<bool()> server_unreachable;
  std::shared_ptr<CallDetector> detector;
  std::shared_ptr<queue::Queue> queue;
  // Defaults to the journal's own views when a queue is given.
  std::shared_ptr<QueueViews> queue_views;
  LoopProbes probes;
  LoopTiming timing;
  std::uint64_t queue_view_reuse_ms = 1'000;
  // The microphone the controller was started with (none: the system default).
  std::optional<std::string> mic_device;
  // Starts the controller's thread; the kit's NamedThread unless a test shows a failed start.
  std::function<NamedThread(std::string name, std::function<void(std::stop_token)> body)> start_thread;
};

class RuntimeHandle final : public SettingsObserver {
 public:
  explicit RuntimeHandle(RuntimeInputs inputs);
  ~RuntimeHandle() override;
  RuntimeHandle(const RuntimeHandle&) = delete;
  RuntimeHandle& operator=(const RuntimeHandle&) = delete;

  void settings_applied(const AppliedSettings& settings) override;
  void paused_until_changed(std::optional<UtcTime> paused_until) override;
  void settings_cleared() override;

  Notify& changed() { return shared_->changed; }
  // The UI language while no account's settings are in force and nobody is signed in.
  formats::Language ui_language() const { return ui_language_.load(); }
  Notify& queue_changed() { return queue_changed_; }
  ControllerStatus controller_status() { return shared_->published(); }
  std::uint64_t held_starts() const { return shared_->held_starts.load(); }
  std::atomic<bool>& level_test_running() { return shared_->level_test_running; }
  RecentState& recent() { return *shared_->recent; }
  PolicyState policy();
  std::vector<formats::AttentionCode> permission_codes();
  std::uint8_t sign_in_code();
  const std::string& app_version() const { return inputs_.app_version; }
  const Clock& clock() const { return *inputs_.clock; }
  std::atomic<bool>& windows_too_old() { return windows_too_old_; }
  UpdateLink& update_link() { return update_link_; }
  const std::shared_ptr<queue::Queue>& upload_queue() const { return inputs_.queue; }

 private:
  friend void send_command(RuntimeHandle& handle, ControllerCommand command);
  friend bool ask_with_reply(RuntimeHandle& handle, std::chrono::steady_clock::time_point deadline);
  friend std::shared_ptr<RuntimeHandle> start_controller_with(RuntimeInputs inputs,
                                                              std::unique_ptr<ControllerCore> core);
  friend void hold_starts_while(RuntimeHandle& handle, std::shared_ptr<Updater> updater);
  friend void send_user_action(RuntimeHandle& handle, const session::UserAction& action);
  friend void set_first_run_done(RuntimeHandle& handle, bool done);
  friend void set_call_audio_available(RuntimeHandle& handle, bool available);
  friend void set_badge_visible(RuntimeHandle& handle, bool visible);
  friend void set_sign_in_status(RuntimeHandle& handle, std::uint8_t code);
  friend void set_settings_unreadable(RuntimeHandle& handle, bool unreadable);
  friend void end_controller(RuntimeHandle& handle);
  friend void set_permission_codes(RuntimeHandle& handle, std::vector<formats::AttentionCode> codes);
  friend void set_update_state(RuntimeHandle& handle, formats::UpdateState state,
                               std::optional<std::string> text);
  friend void set_seen_store(RuntimeHandle& handle, std::shared_ptr<seen::SeenStore> store);
  friend void apply_detection(RuntimeHandle& handle, detect::PollReport report);
  friend std::optional<account::AccountInfo> sync_account(RuntimeHandle& handle);
  friend void sync_input_device(RuntimeHandle& handle, std::optional<std::string> chosen);
  friend formats::Snapshot build_status(RuntimeHandle& handle);

  // Changes the policy under its lock, then sends the resulting RecordPolicy with no lock held.
  void change_policy(const std::function<void(PolicyState&)>& change);

  RuntimeInputs inputs_;
  std::shared_ptr<LoopShared> shared_;
  Notify queue_changed_;

  std::mutex commands_mutex_;
  std::shared_ptr<CommandChannel> commands_;

  std::mutex detector_mutex_;
  std::mutex policy_mutex_;
  PolicyState policy_;
  std::mutex last_account_mutex_;
  // Outer empty: never handed; inner empty: nobody.
  std::optional<std::optional<std::string>> last_account_;
  QueueViewCache queue_view_;
  std::mutex codes_mutex_;
  std::vector<formats::AttentionCode> permission_codes_;
  std::uint8_t sign_in_code_ = kNoSignInCode;
  std::mutex update_state_mutex_;
  formats::UpdateView update_state_;
  std::mutex seen_mutex_;
  std::shared_ptr<seen::SeenStore> seen_store_;
  std::mutex min_version_mutex_;
  std::optional<std::string> min_app_version_;
  std::atomic<bool> windows_too_old_{false};
  std::atomic<bool> settings_unreadable_{false};
  UpdateLink update_link_;
  // The language of the last settings in force; a sign-out keeps it until another account's say
  // otherwise.
  std::atomic<formats::Language> ui_language_;
  std::mutex input_device_mutex_;
  std::optional<std::string> input_device_;

  NamedThread thread_;
};

void send_command(RuntimeHandle& handle, ControllerCommand command);
// Waits until everything sent before has been carried out; false when the controller did not
// answer by `deadline`.
bool ask_with_reply(RuntimeHandle& handle, std::chrono::steady_clock::time_point deadline);
// Without a handle nothing can be recording. Busy when the controller does not answer in time.
GateAnswer update_gate(RuntimeHandle* handle, std::chrono::milliseconds wait = std::chrono::seconds(3));
void hold_starts_while(RuntimeHandle& handle, std::shared_ptr<Updater> updater);
void send_user_action(RuntimeHandle& handle, const session::UserAction& action);

void set_first_run_done(RuntimeHandle& handle, bool done);
void set_call_audio_available(RuntimeHandle& handle, bool available);
void set_badge_visible(RuntimeHandle& handle, bool visible);
void set_sign_in_status(RuntimeHandle& handle, std::uint8_t code);
// Whether the last read of the account's settings failed; raises `changed` when that changes.
void set_settings_unreadable(RuntimeHandle& handle, bool unreadable);
// Ends the recording-controller loop and waits a while for its last pass: on the way out, before
// the journal closes, so that no retry of the controller meets a closed journal.
void end_controller(RuntimeHandle& handle);
void set_permission_codes(RuntimeHandle& handle, std::vector<formats::AttentionCode> codes);
void set_update_state(RuntimeHandle& handle, formats::UpdateState state, std::optional<std::string> text);
void set_seen_store(RuntimeHandle& handle, std::shared_ptr<seen::SeenStore> store);
// Remembers the call apps newly seen on this computer (complete polls only), runs the call
// detector on the poll and sends its call starts and ends to the controller, in order. Called by
// the one detection receiver, one report at a time.
void apply_detection(RuntimeHandle& handle, detect::PollReport report);
std::optional<account::AccountInfo> sync_account(RuntimeHandle& handle);
// Hands the controller the chosen microphone (none: the system default) when it differs from the
// one it records with; a microphone that is not connected stays chosen, and the source records
// the default until it is back.
void sync_input_device(RuntimeHandle& handle, std::optional<std::string> chosen);
// Runs on the pool for blocking work, never on the recording-controller thread.
formats::Snapshot build_status(RuntimeHandle& handle);

// Starts the thread "recording-controller" around `core`.
std::shared_ptr<RuntimeHandle> start_controller_with(RuntimeInputs inputs,
                                                     std::unique_ptr<ControllerCore> core);
// The same around the session controller; its free-space probe defaults to the queue folder's.
std::shared_ptr<RuntimeHandle> start_controller(RuntimeInputs inputs,
                                                session::controller::ControllerInputs controller);

}  // namespace velmor::runtime

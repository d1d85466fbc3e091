#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/journal_notice.h"
#include "app/services.h"
#include "app/setup.h"
#include "app/snapshot_sender.h"
#include "capture/sources.h"
#include "formats/snapshot.h"
#include "locale/locale.h"
#include "paths/paths.h"
#include "permissions/permissions.h"
#include "platform/credentials.h"
#include "platform/dialog.h"
#include "queue/error.h"
#include "runtime/commands.h"
#include "runtime/handle.h"
#include "runtime/ports.h"
#include "session/ports.h"
#include "util/clock.h"
#include "util/thread_pool.h"

// The program's start steps: each builds its service's objects, hands them over and starts the
// service's task; none waits for the network or a device.
namespace velmor::app {

// What other parts of the program provide, each through its own interface. A service that is
// empty here is not in this build, and its step starts nothing.
struct Neighbours {
  std::function<std::shared_ptr<platform::Credentials>()> credentials;
  // The audio system and process list of the capture sources.
  std::function<capture::CaptureServices(std::shared_ptr<Clock>)> capture;
  std::function<TranscriberPtr(platform::Desktop&, const SessionPtr&, const QueuePtr&)> start_transcription;
  std::function<void(platform::Desktop&, const HandlePtr&)> watch_power;
  std::function<std::shared_ptr<runtime::CallDetector>()> make_detector;
  // Starts the detection thread on the sending end; answers what keeps it running.
  std::function<std::shared_ptr<void>(std::shared_ptr<const Clock>, std::shared_ptr<DetectionChannel>)>
      start_detection;
  std::function<std::shared_ptr<session::MuteReaderFactory>(std::shared_ptr<const Clock>)> mute_readers;
  std::function<void(platform::Desktop&, const HandlePtr&, const SessionPtr&, const AccountsPtr&)>
      start_recent_meetings;
  // Starts the updater toward the recording controller and the transcription worker (either may
  // be empty); answers the updater, or nothing when updates are off.
  std::function<std::shared_ptr<runtime::Updater>(platform::Desktop&, const HandlePtr&, const TranscriberPtr&)>
      setup_updater;
  std::function<void(platform::Desktop&)> install_badge_handler;
  std::function<void(platform::Desktop&, const formats::Snapshot&)> place_badge;
  std::function<void(platform::Desktop&)> sync_login_item;
  // Tells the user something they must know once, without holding up the start.
  std::function<void(platform::Desktop&, const platform::ErrorBox&)> tell_user;
};

struct StartConfig {
  paths::Environment env = paths::process_environment();
  bool autostarted = false;
  std::chrono::milliseconds start_window_delay{400};
  std::string app_version;
  std::shared_ptr<ThreadPool> pool;  // the blocking work of the tasks
  std::shared_ptr<ServiceThreads> tasks;
  std::shared_ptr<const permissions::Permissions> permissions = std::make_shared<permissions::Permissions>();
  Neighbours neighbours;
  // The server's API base; the built-in address when empty.
  std::string api_base;
  // The web application's address (sign-in page, health check, and the API when `api_base` is
  // empty); the built-in one when empty.
  std::string server;
  // The waits between tries to open a journal that could not be opened at the start.
  JournalRetry journal_retry;
};

class SystemSteps final : public SetupSteps {
 public:
  explicit SystemSteps(StartConfig config);

  SessionPtr make_api_client(platform::Desktop& desktop) override;
  QueuePtr open_queue(platform::Desktop& desktop, const SessionPtr& session) override;
  TranscriberPtr start_transcription(platform::Desktop& desktop, const SessionPtr& session,
                                     const QueuePtr& queue) override;
  AccountsPtr load_account_store(platform::Desktop& desktop) override;
  HandlePtr start_recording_controller(platform::Desktop& desktop, const SessionPtr& session, const QueuePtr& queue,
                                       const AccountsPtr& accounts) override;
  void watch_power(platform::Desktop& desktop, const HandlePtr& handle) override;
  void load_seen_store(platform::Desktop& desktop, const HandlePtr& handle) override;
  SettingsPtr install_settings(platform::Desktop& desktop, const SessionPtr& session, const AccountsPtr& accounts,
                               const HandlePtr& handle) override;
  void start_settings_refresh(const SettingsPtr& settings, const NoticePtr& notice) override;
  void start_status_watch(platform::Desktop& desktop, const HandlePtr& handle) override;
  void sync_input_device(platform::Desktop& desktop, const HandlePtr& handle) override;
  void sync_account(const HandlePtr& handle) override;
  void recover_journal(const HandlePtr& handle) override;
  void wake_snapshot_sender(const HandlePtr& handle) override;
  void start_call_detection(const HandlePtr& handle) override;
  void start_snapshot_sender(platform::Desktop& desktop, const HandlePtr& handle) override;
  void start_recent_meetings(platform::Desktop& desktop, const HandlePtr& handle, const SessionPtr& session,
                             const AccountsPtr& accounts) override;
  void start_updater(platform::Desktop& desktop, const HandlePtr& handle, const TranscriberPtr& transcriber) override;
  void install_badge_handler(platform::Desktop& desktop) override;
  void sync_login_item(platform::Desktop& desktop) override;
  void start_sign_in_resume(platform::Desktop& desktop, const SessionPtr& session, const QueuePtr& queue,
                            const HandlePtr& handle, const AccountsPtr& accounts, const NoticePtr& notice) override;
  void open_start_window_later(platform::Desktop& desktop) override;
  bool reopen_queue_later(platform::Desktop& desktop, const SessionPtr& session,
                          std::function<void(QueuePtr)> opened) override;

  const paths::Paths& paths() const { return paths_; }

 private:
  // Opens the journal and starts its worker; the error as the open gave it.
  Result<QueuePtr, queue::QueueError> start_journal(platform::Desktop& desktop, const SessionPtr& session);
  void reopen_until_open(std::stop_token stop, platform::Desktop& desktop, const SessionPtr& session,
                         const std::function<void(QueuePtr)>& opened);
  void tell(platform::Desktop& desktop, std::string_view title, std::string_view body,
            std::initializer_list<locale::Var> vars);

  StartConfig config_;
  paths::Paths paths_;
  std::shared_ptr<SystemClock> clock_ = SystemClock::shared();
  bool reopen_worth_trying_ = false;
  std::shared_ptr<std::atomic<std::uint8_t>> last_sign_in_code_ =
      std::make_shared<std::atomic<std::uint8_t>>(runtime::kNoSignInCode);
};

// The controller with what it needs from the rest of the program; always answers the handle,
// also when its thread could not start (then every command sent to it fails).
struct ControllerStart {
  paths::Paths paths;
  std::string app_version;
  std::shared_ptr<Clock> clock;
  capture::CaptureSources sources;
  std::shared_ptr<runtime::CallDetector> detector;
  std::shared_ptr<session::MuteReaderFactory> mute_readers;
  // A test's way to show a thread that does not start.
  std::function<NamedThread(std::string, std::function<void(std::stop_token)>)> start_thread;
};
HandlePtr start_recording_controller(platform::Desktop& desktop, ControllerStart start, const SessionPtr& session,
                                     const QueuePtr& queue, const AccountsPtr& accounts);

// Runs the one-shot settings read on the pool when the settings state is in place.
void refresh_settings_now(platform::Desktop& desktop, ThreadPool& pool);

// The resource folder beside the executable ("resources"), and a file in it.
std::filesystem::path resource_dir();
Result<std::string, std::string> resource_path(std::string_view relative);
// "resources/test-chime.wav" as a full path, or the lookup's error text.
std::string test_chime_path();

}  // namespace velmor::app

namespace velmor::app {

// The program's own steps over the real services of this system.
std::shared_ptr<SetupSteps> make_system_steps(const SetupOptions& options, std::shared_ptr<ThreadPool> pool,
                                              std::shared_ptr<ServiceThreads> tasks);

}  // namespace velmor::app

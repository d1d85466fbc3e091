#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "paths/paths.h"
#include "platform/webview.h"
#include "tray/tray.h"
#include "util/result.h"

namespace velmor::auth::session {
class Session;
}
namespace velmor::queue {
class Queue;
}
namespace velmor::runtime {
class RuntimeHandle;
}
namespace velmor::runtime::account {
class AccountStore;
}
namespace velmor::settings::sync {
class SettingsSync;
}

namespace velmor::app {

class TranscriptionPort;
struct SettingsRefreshNotice;

using SessionPtr = std::shared_ptr<auth::session::Session>;
using QueuePtr = std::shared_ptr<queue::Queue>;
using HandlePtr = std::shared_ptr<runtime::RuntimeHandle>;
using AccountsPtr = std::shared_ptr<runtime::account::AccountStore>;
using SettingsPtr = std::shared_ptr<settings::sync::SettingsSync>;
using TranscriberPtr = std::shared_ptr<TranscriptionPort>;
using NoticePtr = std::shared_ptr<SettingsRefreshNotice>;

// The start steps that set-up runs after the close handlers, in its order. Each logs its own
// failure; set-up itself puts the shared values into the state store. The program's steps are
// `SystemSteps` (start.h).
class SetupSteps {
 public:
  virtual ~SetupSteps() = default;
  virtual SessionPtr make_api_client(platform::Desktop& desktop) = 0;
  // Puts the journal into the store itself; nothing when it could not be opened.
  virtual QueuePtr open_queue(platform::Desktop& desktop, const SessionPtr& session) = 0;
  virtual TranscriberPtr start_transcription(platform::Desktop& desktop, const SessionPtr& session,
                                             const QueuePtr& queue) = 0;
  virtual AccountsPtr load_account_store(platform::Desktop& desktop) = 0;
  virtual HandlePtr start_recording_controller(platform::Desktop& desktop, const SessionPtr& session,
                                               const QueuePtr& queue, const AccountsPtr& accounts) = 0;
  virtual void watch_power(platform::Desktop& desktop, const HandlePtr& handle) = 0;
  virtual void load_seen_store(platform::Desktop& desktop, const HandlePtr& handle) = 0;
  // Builds the settings state and loads what was kept for the account.
  virtual SettingsPtr install_settings(platform::Desktop& desktop, const SessionPtr& session,
                                       const AccountsPtr& accounts, const HandlePtr& handle) = 0;
  virtual void start_settings_refresh(const SettingsPtr& settings, const NoticePtr& notice) = 0;
  virtual void start_status_watch(platform::Desktop& desktop, const HandlePtr& handle) = 0;
  virtual void sync_input_device(platform::Desktop& desktop, const HandlePtr& handle) = 0;
  // Hands the controller the account new recordings belong to; it recovers only after that.
  virtual void sync_account(const HandlePtr& handle) = 0;
  virtual void recover_journal(const HandlePtr& handle) = 0;
  virtual void wake_snapshot_sender(const HandlePtr& handle) = 0;
  virtual void start_call_detection(const HandlePtr& handle) = 0;
  virtual void start_snapshot_sender(platform::Desktop& desktop, const HandlePtr& handle) = 0;
  virtual void start_recent_meetings(platform::Desktop& desktop, const HandlePtr& handle,
                                     const SessionPtr& session, const AccountsPtr& accounts) = 0;
  virtual void start_updater(platform::Desktop& desktop, const HandlePtr& handle,
                             const TranscriberPtr& transcriber) = 0;
  virtual void install_badge_handler(platform::Desktop& desktop) = 0;
  virtual void sync_login_item(platform::Desktop& desktop) = 0;
  virtual void start_sign_in_resume(platform::Desktop& desktop, const SessionPtr& session, const QueuePtr& queue,
                                    const HandlePtr& handle, const AccountsPtr& accounts,
                                    const NoticePtr& notice) = 0;
  virtual void open_start_window_later(platform::Desktop& desktop) = 0;
  // After a journal that could not be opened for a reason that may pass (a data folder that
  // cannot be written to yet): tries again on a back-off, and hands the journal, once it opens,
  // to `opened` on the main thread. True when it will try; nothing by default.
  virtual bool reopen_queue_later(platform::Desktop& /*desktop*/, const SessionPtr& /*session*/,
                                  std::function<void(QueuePtr)> /*opened*/) {
    return false;
  }
};

struct SetupOptions {
  bool autostarted = false;
  paths::Environment env = paths::process_environment();
  tray::ThemeReader read_theme;
  std::chrono::milliseconds start_window_delay = std::chrono::milliseconds(400);
  // The configuration's updater entry, JSON text; updates are off without one.
  std::string updater_json;
  // Without steps only the tray, the windows and the start window are set up.
  std::shared_ptr<SetupSteps> steps;
};

// The set-up step, once on the main thread when the loop is ready. Only a missing data or log
// folder and a tray icon that cannot be made are errors; everything else runs with what started.
Result<void, std::string> setup(platform::Desktop& desktop, const SetupOptions& options);

// Set-up's steps after the close handlers, in their order. `steps` must outlive the desktop's
// main loop: a journal that opens late starts the rest from it.
void start_services(platform::Desktop& desktop, SetupSteps& steps);

}  // namespace velmor::app

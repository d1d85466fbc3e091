#include "app/setup.h"

#include "app/adapters.h"
#include "app/appearance.h"
#include "app/ports.h"
#include "app/windows.h"
#include "auth/session.h"
#include "queue/queue.h"
#include "runtime/account.h"
#include "runtime/handle.h"
#include "settings/prefs.h"
#include "settings/sync.h"

namespace velmor::app {

Result<void, std::string> setup(platform::Desktop& desktop, const SetupOptions& options) {
  const auto paths = TRY(paths::resolve(options.env));

  if (!desktop.state().get<PrefsPort>()) {
    desktop.state().put<PrefsPort>(file_prefs(paths.prefs_file, SystemClock::shared()));
  }
  // An unreadable preference leaves the windows following the system.
  install_appearance(desktop, options.read_theme);
  if (auto prefs = desktop.state().get<PrefsPort>()) {
    auto stored = prefs->appearance();
    apply_appearance(desktop, appearance_from_text(stored ? std::optional<std::string_view>(*stored) : std::nullopt));
  }

  // The catalogue's "tray.tooltip" is the product name alone.
  if (auto made = tray::create(desktop, "Velmor", options.read_theme); !made) return made;
  tray::install_window_handler(desktop);
  tray::start_theme_thread(desktop);
  follow_desktop_theme(desktop);

  install_close_handlers(desktop);

  if (options.steps) {
    start_services(desktop, *options.steps);
  } else if (!options.autostarted) {
    desktop.run_later(options.start_window_delay, [&desktop] { open_start_window(desktop, false, false); });
  }
  return {};
}

namespace {

// What starts only with a journal: the recording controller and everything that hangs on it.
HandlePtr start_recording_side(platform::Desktop& desktop, SetupSteps& steps, const SessionPtr& session,
                               const QueuePtr& queue, const AccountsPtr& accounts, const NoticePtr& notice) {
  auto& store = desktop.state();
  HandlePtr handle = steps.start_recording_controller(desktop, session, queue, accounts);
  if (!handle) return nullptr;
  store.put(handle);
  store.put<ControllerPort>(controller_port(handle));
  steps.watch_power(desktop, handle);
  steps.load_seen_store(desktop, handle);
  auto settings = steps.install_settings(desktop, session, accounts, handle);
  if (settings) store.put(settings);
  if (settings) steps.start_settings_refresh(settings, notice);
  store.put(std::make_shared<FirstRunTestState>());
  steps.start_status_watch(desktop, handle);
  steps.sync_input_device(desktop, handle);
  steps.sync_account(handle);
  steps.recover_journal(handle);
  steps.wake_snapshot_sender(handle);
  steps.start_call_detection(handle);
  steps.start_snapshot_sender(desktop, handle);
  steps.start_recent_meetings(desktop, handle, session, accounts);
  steps.wake_snapshot_sender(handle);
  return handle;
}

TranscriberPtr start_transcription_step(platform::Desktop& desktop, SetupSteps& steps,
                                        const SessionPtr& session, const QueuePtr& queue) {
  auto transcriber = steps.start_transcription(desktop, session, queue);
  if (transcriber) desktop.state().put<TranscriptionPort>(transcriber);
  return transcriber;
}

}  // namespace

void start_services(platform::Desktop& desktop, SetupSteps& steps) {
  auto& store = desktop.state();

  auto session = steps.make_api_client(desktop);
  store.put(session);
  store.put<SessionPort>(session_port(session));

  auto queue = steps.open_queue(desktop, session);
  TranscriberPtr transcriber;
  if (queue) transcriber = start_transcription_step(desktop, steps, session, queue);

  auto accounts = steps.load_account_store(desktop);
  store.put(accounts);
  store.put<AccountPort>(account_port(accounts));

  auto notice = std::make_shared<SettingsRefreshNotice>();
  store.put(notice);

  HandlePtr handle;
  if (queue) handle = start_recording_side(desktop, steps, session, queue, accounts, notice);

  bool reopening = false;
  if (!queue) {
    reopening = steps.reopen_queue_later(
        desktop, session, [&desktop, &steps, session, accounts, notice](QueuePtr late) {
          auto late_transcriber = start_transcription_step(desktop, steps, session, late);
          auto late_handle = start_recording_side(desktop, steps, session, late, accounts, notice);
          steps.start_updater(desktop, late_handle, late_transcriber);
        });
  }
  // An updater started before the recording controller would install with nothing to ask
  // whether a recording runs; while the journal may still open, it starts with the controller.
  if (!reopening) steps.start_updater(desktop, handle, transcriber);
  steps.install_badge_handler(desktop);
  steps.sync_login_item(desktop);
  steps.start_sign_in_resume(desktop, session, queue, handle, accounts, notice);
  steps.open_start_window_later(desktop);
}

}  // namespace velmor::app

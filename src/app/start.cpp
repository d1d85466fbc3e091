#include "app/start.h"

#include <unistd.h>

#include "api/client.h"
#include "app/commands_sign_in.h"
#include "app/journal_notice.h"
#include "app/log_target.h"
#include "app/ports.h"
#include "app/status_watch.h"
#include "app/transcription.h"
#include "app/windows.h"
#include "auth/keychain.h"
#include "auth/session.h"
#include "capture/device_info.h"
#include "endpoints/endpoints.h"
#include "locale/locale.h"
#include "queue/db.h"
#include "queue/queue.h"
#include "queue/worker.h"
#include "queue/worker_steps.h"
#include "runtime/account.h"
#include "runtime/handle.h"
#include "runtime/seen.h"
#include "session/real_parts.h"
#include "settings/prefs.h"
#include "settings/sync.h"
#include "tray/tray.h"
#include "util/log.h"
#include "util/uuid.h"

namespace velmor::app {
namespace {

// Waits that end early when the program stops.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds how_long) {
  Notify never;
  never.wait_for(stop, how_long);
  return !stop.stop_requested();
}

std::optional<runtime::account::AccountInfo> info_of(
    const std::optional<auth::session::SignedInAccount>& account) {
  if (!account) return std::nullopt;
  return runtime::account::AccountInfo{account->user_id,      account->name,           account->email,
                                       account->workspace_id, account->workspace_name, account->role,
                                       account->device_id,    account->language};
}

std::uint8_t sign_in_code(const std::optional<std::string>& code) {
  if (code == "workspace_inactive")
    return static_cast<std::uint8_t>(formats::AttentionCode::workspace_inactive);
  if (code == "app_outdated") return static_cast<std::uint8_t>(formats::AttentionCode::app_outdated);
  if (code == auth::session::kKeychainUnreadable)
    return static_cast<std::uint8_t>(formats::AttentionCode::keychain_unreadable);
  return runtime::kNoSignInCode;
}

// Runs `job` on the pool for blocking work and waits for it; false when it did not run or failed.
bool on_pool(ThreadPool& pool, const std::function<void()>& job,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  Reply<bool> done;
  if (!pool.submit([job, done] {
        try {
          job();
        } catch (...) {
          done.set(false);
          return;
        }
        done.set(true);
      })) {
    return false;
  }
  return done.wait_for(limit).value_or(false);
}

}  // namespace

SystemSteps::SystemSteps(StartConfig config) : config_(std::move(config)) {
  if (auto resolved = paths::resolve(config_.env)) paths_ = *resolved;
  if (!config_.tasks) config_.tasks = std::make_shared<ServiceThreads>();
  if (!config_.pool) config_.pool = std::make_shared<ThreadPool>("app-blocking", 2);
}

// ---- session, journal, accounts ------------------------------------------------------------

SessionPtr SystemSteps::make_api_client(platform::Desktop& desktop) {
  std::string install_id;
  if (auto prefs = settings::prefs::load_or_default(paths_.prefs_file, *clock_)) {
    install_id = prefs->install_id;
  } else {
    // This run gets an install id of its own; the file keeps its own for the next start.
    log::error(kLog, "prefs.json could not be used: {}", prefs.error());
    install_id = uuid_v4();
  }
  // A prefs.json found unreadable later in this run keeps this id, so its credential entry stays.
  settings::prefs::use_install_id(paths_.prefs_file, install_id);
  auth::session::Session::Config session_config;
  session_config.install_id = install_id;
  session_config.device = capture::device_info(config_.app_version);

  auto credentials = config_.neighbours.credentials ? config_.neighbours.credentials() : nullptr;
  auto store = std::make_shared<auth::keychain::SecretStore>(credentials);
  std::optional<endpoints::Url> server;
  if (!config_.server.empty()) server = endpoints::parse_address(config_.server);
  // The sign-in page, the health check and the API all live on this one address.
  desktop.state().put(
      std::make_shared<ServerAddress>(ServerAddress{server ? *server : endpoints::server_address()}));
  std::optional<endpoints::Url> base;
  if (!config_.api_base.empty()) base = endpoints::Url::parse(config_.api_base);
  const endpoints::Url address = base     ? *base
                                 : server ? endpoints::api_base(*server)
                                          : endpoints::default_address();
  const std::string version = config_.app_version;
  auto clock = clock_;
  // Every client of the device API tells it whether the server answered; the tray says when not.
  auto reach = std::make_shared<api::ServerReach>();
  desktop.state().put(reach);
  return auth::session::Session::create(
      session_config, store, clock_,
      [address, version, clock, reach](std::weak_ptr<api::AccessTokenSource> tokens) {
        api::client::Options options;
        options.clock = clock;
        options.reach = reach;
        return std::shared_ptr<api::DeviceApi>(
            api::client::ApiClient::create(address, version, tokens, options));
      });
}

void SystemSteps::tell(platform::Desktop& desktop, std::string_view title, std::string_view body,
                       std::initializer_list<locale::Var> vars) {
  if (!config_.neighbours.tell_user) return;
  const bool arabic = locale::ui_is_arabic_in(config_.env);
  config_.neighbours.tell_user(
      desktop, platform::ErrorBox{locale::text(arabic, title), locale::text(arabic, body, vars), arabic});
}

Result<QueuePtr, queue::QueueError> SystemSteps::start_journal(platform::Desktop& desktop,
                                                               const SessionPtr& session) {
  std::optional<std::string> user;
  if (auto account = session->current()) user = account->user_id;
  QueuePtr queue = TRY(queue::db::open(paths_.queue_db, paths_.queue_dir, session->shared_api(), clock_, user,
                                       queue::BackOff{}));
  if (const auto& aside = queue->set_aside_journal()) {
    tell(desktop, "startup.journalSetAsideTitle", "startup.journalSetAsideBody", {{"name", *aside}});
  }
  desktop.state().put(queue);
  std::weak_ptr<auth::session::Session> weak_session = session;
  queue::worker::CurrentAccount current = [weak_session]() -> std::optional<queue::Account> {
    auto live = weak_session.lock();
    if (!live) return std::nullopt;
    auto account = live->current();
    if (!account) return std::nullopt;
    return queue::Account{account->user_id, account->email};
  };
  auto runner = queue::worker::device_step_runner(*queue, session->shared_api());
  config_.tasks->start(
      "upload-worker",
      [queue, current, runner](std::stop_token stop) { queue::worker::run(stop, *queue, current, runner); },
      [queue] {
        queue->end_waits();
        queue->wake();
      });
  config_.tasks->at_end([queue] { queue->close(); });
  return queue;
}

QueuePtr SystemSteps::open_queue(platform::Desktop& desktop, const SessionPtr& session) {
  auto opened = start_journal(desktop, session);
  if (opened) return *opened;
  log::error(kLog, "the upload queue could not start: {}", opened.error().text());
  // Without a queue nothing records: the user has to know why, in the box now and in the tray
  // for as long as it lasts.
  if (queue::db::refused_as_newer(opened.error())) {
    // This version must not touch it; only a newer one can go on.
    tell(desktop, "startup.journalNewerTitle", "startup.journalNewerBody", {});
    show_journal_notice(desktop, formats::AttentionCode::journal_newer);
    return nullptr;
  }
  tell(desktop, "startup.journalUnavailableTitle", "startup.journalUnavailableBody",
       {{"reason", opened.error().text()}, {"folder", paths_.data_dir.string()}});
  show_journal_notice(desktop, formats::AttentionCode::journal_unavailable);
  reopen_worth_trying_ = true;
  return nullptr;
}

bool SystemSteps::reopen_queue_later(platform::Desktop& desktop, const SessionPtr& session,
                                     std::function<void(QueuePtr)> opened) {
  if (!reopen_worth_trying_) return false;
  return config_.tasks->start("queue-reopen", [this, &desktop, session, opened](std::stop_token stop) {
    reopen_until_open(stop, desktop, session, opened);
  });
}

void SystemSteps::reopen_until_open(std::stop_token stop, platform::Desktop& desktop,
                                    const SessionPtr& session, const std::function<void(QueuePtr)>& opened) {
  JournalRetry retry = config_.journal_retry;
  while (sleep_unless_stopped(stop, retry.next_wait())) {
    auto queue = start_journal(desktop, session);
    if (!queue) {
      retry.failed();
      log::info(kLog, "the upload queue could not start: {}; again in {} s", queue.error().text(),
                retry.next_wait().count() / 1000);
      continue;
    }
    log::info(kLog, "the upload queue started");
    desktop.run_on_main([&desktop, journal = *queue, opened] {
      clear_journal_notice(desktop);
      opened(journal);
      // A stored sign-in resumed before the journal was there: its uploads are due now.
      journal->wake_all();
    });
    return;
  }
}

TranscriberPtr SystemSteps::start_transcription(platform::Desktop& desktop, const SessionPtr& session,
                                                const QueuePtr& queue) {
  if (!config_.neighbours.start_transcription) return nullptr;
  return config_.neighbours.start_transcription(desktop, session, queue);
}

AccountsPtr SystemSteps::load_account_store(platform::Desktop&) {
  return runtime::account::load_store(paths_.prefs_file, clock_);
}

HandlePtr SystemSteps::start_recording_controller(platform::Desktop& desktop, const SessionPtr& session,
                                                  const QueuePtr& queue, const AccountsPtr& accounts) {
  ControllerStart start;
  start.paths = paths_;
  start.app_version = config_.app_version;
  start.clock = clock_;
  capture::CaptureServices services;
  if (config_.neighbours.capture) services = config_.neighbours.capture(clock_);
  services.clock = clock_;
  // The first-run test builds a pair of its own on the same services.
  desktop.state().put(std::make_shared<capture::CaptureServices>(services));
  start.sources = capture::build_sources(services);
  if (config_.neighbours.make_detector) start.detector = config_.neighbours.make_detector();
  if (config_.neighbours.mute_readers) start.mute_readers = config_.neighbours.mute_readers(clock_);
  auto handle = app::start_recording_controller(desktop, std::move(start), session, queue, accounts);
  // Its retries write to the journal: it ends before the journal closes.
  std::weak_ptr<runtime::RuntimeHandle> ending = handle;
  config_.tasks->before_end([ending] {
    if (auto live = ending.lock()) runtime::end_controller(*live);
  });
  // The resume's answer, when it came before a journal that opened late.
  if (const auto code = last_sign_in_code_->load(); code != runtime::kNoSignInCode)
    runtime::set_sign_in_status(*handle, code);
  return handle;
}

// ---- what hangs on the controller ------------------------------------------------------------

void SystemSteps::watch_power(platform::Desktop& desktop, const HandlePtr& handle) {
  if (config_.neighbours.watch_power) config_.neighbours.watch_power(desktop, handle);
}

void SystemSteps::load_seen_store(platform::Desktop&, const HandlePtr& handle) {
  runtime::set_seen_store(*handle, runtime::seen::load_store(paths_.prefs_file, clock_));
}

SettingsPtr SystemSteps::install_settings(platform::Desktop& desktop, const SessionPtr& session,
                                          const AccountsPtr& accounts, const HandlePtr& handle) {
  settings::sync::SettingsSync::Config settings_config;
  settings_config.prefs_path = paths_.prefs_file;
  settings_config.clock = clock_;
  // The Transcriber hears the account's settings after the recording side.
  settings_config.observer = settings_observer(handle, desktop.state().get<transcribe::Transcriber>());
  settings_config.api = session->shared_api();
  settings_config.platform = formats::Platform::windows;
  // The signed-in account, else the remembered one.
  settings_config.account = [weak = std::weak_ptr(session), accounts]() -> std::optional<std::string> {
    if (auto live = weak.lock()) {
      if (auto account = live->current()) return account->user_id;
    }
    if (auto remembered = accounts->current()) return remembered->user_id;
    return std::nullopt;
  };
  // Until the account's settings arrive nothing records by itself: a read that fails is shown.
  std::weak_ptr<runtime::RuntimeHandle> weak_handle = handle;
  settings_config.read_outcome = [weak_handle](bool answered) {
    if (auto live = weak_handle.lock()) runtime::set_settings_unreadable(*live, !answered);
  };
  auto settings = settings::sync::install(std::move(settings_config));
  // An unreadable prefs.json leaves no kept settings; the refresh reads them.
  (void)settings->load_cached();
  auto pool = config_.pool;
  desktop.state().put(std::make_shared<tray::PopoverOpened>(
      tray::PopoverOpened{[&desktop, pool] { refresh_settings_now(desktop, *pool); }}));
  return settings;
}

void SystemSteps::start_settings_refresh(const SettingsPtr& settings, const NoticePtr& notice) {
  config_.tasks->start(
      "settings-refresh",
      [settings, notice](std::stop_token stop) { settings_refresh(stop, *settings, *notice); },
      [notice] { notice->notify(); });
}

void SystemSteps::start_status_watch(platform::Desktop& desktop, const HandlePtr& handle) {
  auto prefs_file = paths_.prefs_file;
  auto clock = clock_;
  auto permissions = config_.permissions;
  auto session = desktop.state().get<auth::session::Session>();
  auto accounts = desktop.state().get<runtime::account::AccountStore>();
  WatchReads reads;
  reads.first_run_done = [prefs_file, clock]() -> std::optional<bool> {
    auto prefs = settings::prefs::load_or_default(prefs_file, *clock);
    if (!prefs) return std::nullopt;
    return prefs->first_run_done;
  };
  reads.signed_in = [session, accounts] {
    if (session && session->current()) return true;
    return accounts && accounts->current().has_value();
  };
  auto pool = config_.pool;
  config_.tasks->start("status-watch", [pool, reads, permissions, handle](std::stop_token stop) {
    WatchReads pass_reads = reads;
    pass_reads.permissions = permissions.get();
    StatusWatch watch;
    do {
      // A pass that could not run reports an empty list.
      std::vector<formats::AttentionCode> codes;
      auto result = std::make_shared<std::vector<formats::AttentionCode>>();
      if (on_pool(*pool, [pass_reads, result] { *result = watch_codes(pass_reads); })) codes = *result;
      if (auto changed = watch.report(std::move(codes)))
        runtime::set_permission_codes(*handle, std::move(*changed));
    } while (sleep_unless_stopped(stop, kWatchPeriod));
  });
}

void SystemSteps::sync_input_device(platform::Desktop&, const HandlePtr& handle) {
  std::optional<std::string> chosen;
  if (auto prefs = settings::prefs::load_or_default(paths_.prefs_file, *clock_))
    chosen = prefs->mic_device_id;
  runtime::sync_input_device(*handle, std::move(chosen));
}

void SystemSteps::sync_account(const HandlePtr& handle) { runtime::sync_account(*handle); }

void SystemSteps::recover_journal(const HandlePtr& handle) {
  runtime::send_command(*handle, runtime::command::RecoverJournal{});
}

void SystemSteps::wake_snapshot_sender(const HandlePtr& handle) { handle->changed().notify(); }

void SystemSteps::start_call_detection(const HandlePtr& handle) {
  if (!config_.neighbours.start_detection) return;
  auto results = std::make_shared<DetectionChannel>(8);
  // The receiver holds what keeps the detection thread running: both end together.
  auto detection = config_.neighbours.start_detection(clock_, results);
  config_.tasks->start("detection-receiver", [results, detection, handle](std::stop_token stop) {
    detection_receiver(stop, *results, [&handle](detect::PollReport report) {
      runtime::apply_detection(*handle, std::move(report));
    });
  });
}

void SystemSteps::start_snapshot_sender(platform::Desktop& desktop, const HandlePtr& handle) {
  SenderPorts ports;
  auto pool = config_.pool;
  ports.build = [pool, handle]() -> std::optional<formats::Snapshot> {
    auto built = std::make_shared<std::optional<formats::Snapshot>>();
    if (!on_pool(*pool, [handle, built] { *built = runtime::build_status(*handle); })) return std::nullopt;
    return *built;
  };
  ports.emit = [&desktop](const formats::Snapshot& snapshot) {
    return desktop.emit("snapshot", formats::write_snapshot_json(snapshot));
  };
  ports.update_tray = [&desktop](const formats::Snapshot& snapshot) {
    const auto tooltip = locale::tray_tooltip(snapshot);
    tray::update_icon(desktop, tray::TrayIconState{tooltip.text, static_cast<tray::IconKind>(tooltip.kind)});
  };
  ports.title_windows = [&desktop](formats::Language language) {
    set_window_titles(desktop, language == formats::Language::ar);
  };
  if (auto place = config_.neighbours.place_badge) {
    ports.place_badge = [pool, &desktop, place](const formats::Snapshot& snapshot) {
      // A badge that could not be placed is left as it was.
      on_pool(*pool, [&desktop, place, snapshot] { place(desktop, snapshot); });
    };
  }
  auto clock = clock_;
  config_.tasks->start("snapshot-sender", [handle, ports, clock](std::stop_token stop) {
    SnapshotSender sender(handle->changed(), handle->queue_changed(), ports);
    run_sender(sender, *clock, stop, blocking_wait(sender, stop));
  });
}

void SystemSteps::start_recent_meetings(platform::Desktop& desktop, const HandlePtr& handle,
                                        const SessionPtr& session, const AccountsPtr& accounts) {
  if (config_.neighbours.start_recent_meetings)
    config_.neighbours.start_recent_meetings(desktop, handle, session, accounts);
}

// ---- always ----------------------------------------------------------------------------------

void SystemSteps::start_updater(platform::Desktop& desktop, const HandlePtr& handle,
                                const TranscriberPtr& transcriber) {
  if (config_.neighbours.setup_updater) {
    if (auto updater = config_.neighbours.setup_updater(desktop, handle, transcriber)) {
      desktop.state().put(updater);
      return;
    }
  }
  if (handle) runtime::set_update_state(*handle, formats::UpdateState::updates_off, std::nullopt);
}

void SystemSteps::install_badge_handler(platform::Desktop& desktop) {
  if (config_.neighbours.install_badge_handler) config_.neighbours.install_badge_handler(desktop);
}

void SystemSteps::sync_login_item(platform::Desktop& desktop) {
  if (config_.neighbours.sync_login_item) config_.neighbours.sync_login_item(desktop);
}

void SystemSteps::start_sign_in_resume(platform::Desktop& desktop, const SessionPtr& session,
                                       const QueuePtr& /*queue*/, const HandlePtr& /*handle*/,
                                       const AccountsPtr& accounts, const NoticePtr& notice) {
  auto prefs_file = paths_.prefs_file;
  auto last_code = last_sign_in_code_;
  config_.tasks->start("sign-in-resume", [&desktop, session, accounts, notice, prefs_file,
                                          last_code](std::stop_token stop) {
    // The install id was lost with an unreadable prefs.json: what was kept under the old one goes.
    if (settings::prefs::take_lost_install_id(prefs_file)) (void)session->forget_unreachable_sign_in();
    auth::session::ResumeHooks hooks;
    hooks.forget_remembered_account = [accounts] { accounts->forget(); };
    // The journal and the controller may come after the resume (a journal that opened late):
    // each hook uses what is there when it runs, and the controller takes the last code.
    hooks.set_sign_in_status = [&desktop, last_code](std::optional<std::string> code) {
      last_code->store(sign_in_code(code));
      if (auto live = desktop.state().get<runtime::RuntimeHandle>())
        runtime::set_sign_in_status(*live, sign_in_code(code));
    };
    hooks.open_first_run_if_pending = [&desktop, notice] {
      // Resumed: the account's settings are read now rather than at the refresh's next turn.
      notice->notify();
      open_first_run_if_pending(desktop);
    };
    hooks.wake_queue = [&desktop] {
      if (auto live = desktop.state().get<queue::Queue>()) live->wake_all();
    };
    hooks.changed = [&desktop] {
      if (auto live = desktop.state().get<runtime::RuntimeHandle>()) {
        live->changed().notify();
      } else {
        resend_journal_notice(desktop);
      }
    };
    hooks.ask_to_unlock = [session] { session->store().ask_to_unlock(); };
    // A keychain that cannot be read is read again at the next turn of the back-off, or as soon as
    // the Secret Service says that something changed (the user unlocked it, it was started again).
    auto keychain_changed = std::make_shared<Notify>();
    auto watching = session->store().watch([keychain_changed] { keychain_changed->notify(); });
    hooks.sleep = [stop, keychain_changed](std::chrono::milliseconds wait) {
      keychain_changed->wait_for(stop, wait);
      return !stop.stop_requested();
    };
    auth::session::resume_sign_in(*session, hooks);
  });
}

void SystemSteps::open_start_window_later(platform::Desktop& desktop) {
  if (config_.autostarted) return;
  desktop.run_later(config_.start_window_delay, [&desktop] { open_start_window(desktop, false, false); });
}

// ---- the recording controller ------------------------------------------------------------------

namespace {

class AskWindowAdapter final : public session::AskWindow {
 public:
  explicit AskWindowAdapter(platform::Desktop& desktop) : port_(desktop) {}
  void show(const session::CallMatch&) override { port_.show(); }
  void hide() override { port_.hide(); }

 private:
  AskWindowPort port_;
};

}  // namespace

HandlePtr start_recording_controller(platform::Desktop& desktop, ControllerStart start,
                                     const SessionPtr& session, const QueuePtr& queue,
                                     const AccountsPtr& accounts) {
  std::optional<std::string> mic_device;
  bool badge_visible = false;
  // An unreadable prefs.json is a first run not done: nothing records by itself until the user
  // has been through it again.
  bool first_run_done = false;
  // The windows keep the last account's language after it signs out, also across a restart: its
  // settings stay in prefs.json until another account's replace them.
  std::optional<formats::Language> kept_language;
  if (auto prefs = settings::prefs::load_or_default(start.paths.prefs_file, *start.clock)) {
    mic_device = prefs->mic_device_id;
    badge_visible = prefs->badge_visible;
    first_run_done = prefs->first_run_done;
    if (prefs->last_settings) kept_language = prefs->last_settings->settings.language;
  }

  runtime::RuntimeInputs inputs;
  inputs.clock = start.clock;
  inputs.app_version = start.app_version;
  inputs.os = formats::running_os();
  inputs.platform = formats::Platform::windows;
  inputs.ui_language =
      kept_language.value_or(locale::ui_is_arabic() ? formats::Language::ar : formats::Language::en);
  std::weak_ptr<auth::session::Session> weak_session = session;
  inputs.account_reader = [weak_session, accounts]() -> std::optional<runtime::account::AccountInfo> {
    auto live = weak_session.lock();
    auto signed_in = live ? info_of(live->current()) : std::nullopt;
    runtime::account::sync_from_session(*accounts, signed_in, live && live->forget_flag());
    return runtime::account::info(*accounts, signed_in);
  };
  inputs.status_check = [weak_session] {
    auto live = weak_session.lock();
    return live && live->forget_flag();
  };
  inputs.signed_in = [weak_session] {
    auto live = weak_session.lock();
    return live && live->current().has_value();
  };
  inputs.keychain_unreadable = [weak_session] {
    auto live = weak_session.lock();
    return live && live->keychain_unreadable_now();
  };
  if (auto reach = desktop.state().get<api::ServerReach>())
    inputs.server_unreachable = [reach] { return reach->unreachable(); };
  inputs.detector = start.detector;
  inputs.queue = queue;
  inputs.probes.stall_probe = start.sources.probe;
  inputs.probes.accessibility_ok = [] { return true; };
  inputs.mic_device = mic_device;
  inputs.start_thread = start.start_thread;

  session::controller::ControllerInputs controller;
  controller.machine.app_version = start.app_version;
  controller.machine.os = inputs.os;
  controller.queue_folder = start.paths.queue_dir;
  controller.mic_device = mic_device;
  controller.clock = start.clock;
  controller.queue = session::journal_port(queue);
  controller.mic = session::mic_port(start.sources.mic);
  controller.call = session::call_port(start.sources.call);
  controller.mute_readers = start.mute_readers;
  controller.ask_window = std::make_shared<AskWindowAdapter>(desktop);
  controller.open_writer = session::piece_writer_opener();
  controller.repair = session::piece_file_repair();

  auto handle = runtime::start_controller(std::move(inputs), std::move(controller));
  runtime::set_badge_visible(*handle, badge_visible);
  runtime::set_first_run_done(*handle, first_run_done);
  return handle;
}

void refresh_settings_now(platform::Desktop& desktop, ThreadPool& pool) {
  auto settings = desktop.state().get<settings::sync::SettingsSync>();
  if (!settings) return;
  pool.submit([settings] { refresh_settings_once(*settings); });
}

// ---- resources -------------------------------------------------------------------------------

std::filesystem::path resource_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "resources";
  return exe.parent_path() / "resources";
}

Result<std::string, std::string> resource_path(std::string_view relative) {
  const auto path = resource_dir().parent_path() / std::string(relative);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return unexpected("the resource " + std::string(relative) + " is not in " + resource_dir().string());
  }
  return path.string();
}

std::string test_chime_path() {
  auto path = resource_path("resources/test-chime.wav");
  return path ? *path : path.error();
}

}  // namespace velmor::app

#include "app/detection.h"
#include "app/login_item.h"
#include "app/transcription.h"
#include "app/updater.h"
#include "app/watches.h"
#include "badge/badge.h"
#include "detect/detect.h"
#include "platform/linux/proc_processes.h"
#include "platform/linux/pulse_audio.h"
#include "tray/recent.h"

namespace velmor::app {

std::shared_ptr<SetupSteps> make_system_steps(const SetupOptions& options, std::shared_ptr<ThreadPool> pool,
                                              std::shared_ptr<ServiceThreads> tasks) {
  StartConfig config;
  config.env = options.env;
  config.autostarted = options.autostarted;
  config.start_window_delay = options.start_window_delay;
  config.app_version = VELMOR_VERSION;
#ifndef NDEBUG
  // Development builds only: the scenario tests' own devserver in place of the built-in address.
  if (auto server = options.env("VELMOR_TEST_SERVER")) config.server = *server;
#endif
  config.pool = std::move(pool);
  config.tasks = std::move(tasks);
  // One sound-server connection serves capture and call detection.
  auto audio = std::make_shared<platform::PulseAudio>();
  config.neighbours.credentials = [] { return platform::secret_service_credentials(); };
  config.neighbours.capture = [audio](std::shared_ptr<Clock> clock) {
    capture::CaptureServices services;
    services.audio = audio;
    services.processes = std::make_shared<platform::ProcProcesses>();
    services.clock = std::move(clock);
    return services;
  };
  config.neighbours.make_detector = [] { return make_call_detector(formats::Platform::windows); };
  config.neighbours.start_detection =
      [audio](std::shared_ptr<const Clock> clock,
              std::shared_ptr<DetectionChannel> results) -> std::shared_ptr<void> {
    auto poll = detect::start(std::move(clock), system_desktop_sources(audio), std::move(results));
    if (!poll) return nullptr;
    return std::make_shared<detect::DetectionHandle>(std::move(*poll));
  };
  config.neighbours.mute_readers = [](std::shared_ptr<const Clock> clock) {
    return mute_readers(std::move(clock));
  };
  auto blocking = config.pool;
  config.neighbours.watch_power = [blocking](platform::Desktop& desktop, const HandlePtr& handle) {
    // Kept in the state store for the program's life; it holds the pool it runs its steps on.
    std::shared_ptr<power::PowerWatch> watch = app::watch_power(handle, blocking, SystemClock::shared());
    if (watch) desktop.state().put(watch);
  };
  config.neighbours.setup_updater =
      [updater_json = options.updater_json](
          platform::Desktop& desktop, const HandlePtr& handle,
          const TranscriberPtr& transcriber) -> std::shared_ptr<runtime::Updater> {
    UpdaterInputs inputs;
    inputs.updater_json = updater_json;
    inputs.app_version = VELMOR_VERSION;
    inputs.runtime = handle;
    inputs.clock = SystemClock::shared();
    if (transcriber) {
      inputs.worker_busy = transcriber->worker_busy();
      inputs.give_worker_install_hold = [transcriber](std::function<bool()> holding) {
        transcriber->set_install_hold(std::move(holding));
      };
    }
    auto service = app::start_updater(std::move(inputs));
    if (!service) return nullptr;
    // The task's thread lives as long as the program; the state store keeps it.
    auto kept = std::make_shared<update::UpdateService>(std::move(*service));
    desktop.state().put(kept);
    return runtime_updater(kept->handle);
  };
  auto env = options.env;
  config.neighbours.start_transcription = [env](platform::Desktop& desktop, const SessionPtr& session,
                                                const QueuePtr& queue) -> TranscriberPtr {
    auto resolved = paths::resolve(env);
    if (!resolved) return nullptr;
    TranscriptionOptions transcription;
    transcription.paths = *resolved;
    transcription.env = env;
    transcription.resolve_resource = [](std::string_view relative) { return resource_path(relative); };
    transcription.threads = system_transcription_threads();
    return start_transcription(desktop, session ? session->shared_api() : nullptr, queue, transcription);
  };
  auto services = config.tasks;
  config.neighbours.start_recent_meetings = [services](platform::Desktop&, const HandlePtr& handle,
                                                       const SessionPtr& session,
                                                       const AccountsPtr& accounts) {
    // The list is read for the tray's snapshot through the device API: nothing to do without both.
    if (!handle || !session) return;
    tray::recent::ReaderPorts ports;
    std::weak_ptr<auth::session::Session> weak_session = session;
    ports.someone_signed_in = [weak_session, accounts] {
      auto live = weak_session.lock();
      if (live && live->current()) return true;
      return accounts && accounts->current().has_value();
    };
    ports.api = session->shared_api();
    ports.snapshot_wake = &handle->queue_changed();
    services->start(
        "recent-meetings",
        [handle, ports](std::stop_token stop) { tray::recent::refresh_loop(stop, handle->recent(), ports); },
        [handle] { handle->recent().wake().notify(); });
  };
  config.neighbours.install_badge_handler = [](platform::Desktop& desktop) {
    badge::install_window_handler(desktop);
  };
  config.neighbours.place_badge = [](platform::Desktop& desktop, const formats::Snapshot& snapshot) {
    badge::place(desktop, snapshot.status);
  };
  config.neighbours.sync_login_item = [](platform::Desktop& desktop) { sync_login_item(desktop); };
  config.neighbours.tell_user = [](platform::Desktop& desktop, const platform::ErrorBox& box) {
    desktop.run_later(std::chrono::milliseconds(0), [box] { platform::show_error_box(box); });
  };
  return std::make_shared<SystemSteps>(std::move(config));
}

}  // namespace velmor::app

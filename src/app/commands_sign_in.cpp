#include "app/commands_sign_in.h"

#include <thread>
#include <variant>

#include "app/commands.h"
#include "app/failure_codes.h"
#include "app/log_target.h"
#include "app/ports.h"
#include "app/start.h"
#include "app/windows.h"
#include "auth/loopback.h"
#include "auth/reach.h"
#include "auth/session.h"
#include "auth/sign_in.h"
#include "capture/sources.h"
#include "endpoints/endpoints.h"
#include "firstrun/chime.h"
#include "formats/json/writer.h"
#include "ipc/events.h"
#include "platform/shell.h"
#include "queue/queue.h"
#include "runtime/account.h"
#include "runtime/handle.h"
#include "settings/prefs.h"
#include "util/log.h"
#include "util/sync.h"
#include "util/thread.h"

namespace velmor::app {
namespace {

using ipc::Answer;
using ipc::Invocation;

endpoints::Url server_of(platform::Desktop& desktop) {
  if (auto chosen = desktop.state().get<ServerAddress>()) return chosen->url;
  return endpoints::server_address();
}

void open_in_browser(const SignInParts& parts, const std::string& link) {
  // The error text is dropped: it may hold the link, whose state belongs to this sign-in alone.
  if (!parts.open_url || !parts.open_url(link)) log::warn(kIpcLog, "the system browser could not be opened");
}

// ---- sign-in ---------------------------------------------------------------------------------

Answer sign_in_start(Invocation& call, const SignInParts& parts) {
  auto& desktop = call.desktop;
  auto session = desktop.state().get<auth::session::Session>();
  const endpoints::Url address = server_of(desktop);

  auth::sign_in::Steps steps;
  steps.server = address;
  // Copies only: a cancelled sign-in leaves its health check running on a thread of its own.
  steps.healthy = [healthy = parts.healthy, address] { return !healthy || healthy(address); };
  steps.open_browser = [&parts](const endpoints::Url& link) { open_in_browser(parts, link.text()); };
  steps.notice = [&desktop](bool wrong_state) { notify_sign_in(desktop, wrong_state); };
  steps.wait = parts.browser_wait;
  steps.owners = parts.owners;

  auto account = auth::sign_in::run(*session, call.args.string("locale"), steps);
  if (account) {
    hide_window(desktop, "sign-in");
    if (auto queue = desktop.state().get<queue::Queue>()) queue->wake_all();
    // The account's settings are read now rather than at the refresh's next turn.
    if (auto notice = desktop.state().get<SettingsRefreshNotice>()) notice->notify();
    // The sign-in window has gone: the window that opens instead says the sign-in worked.
    open_signed_in_window(desktop);
    return Answer::null();
  }
  const std::string_view code = auth::loopback::outcome_text(account.error().outcome);
  log::info(kIpcLog, "sign-in did not finish: {}", code);
  // Only a sign-in that went through on the server and then signed the earlier account out leaves
  // nobody to remember. One cancelled or cut short before that changed nobody's sign-in: while a
  // locked keychain keeps the account out of reach, calls are still recorded for the remembered one.
  if (auto accounts = desktop.state().get<runtime::account::AccountStore>();
      accounts && account.error().earlier_signed_out && !session->current()) {
    accounts->forget();
  }
  return Answer::failure(code);
}

Answer sign_in_cancel(Invocation& call) {
  call.desktop.state().get<auth::session::Session>()->cancel_sign_in();
  return Answer::null();
}

Answer sign_in_reopen(Invocation& call, const SignInParts& parts) {
  if (auto link = call.desktop.state().get<auth::session::Session>()->pending_sign_in_link()) {
    open_in_browser(parts, link->text());
  }
  return Answer::null();
}

// ---- first run -------------------------------------------------------------------------------

struct Refused {};
struct Failed {};
using TestAnswer = std::variant<formats::FirstRunTestResult, Refused, Failed>;

// Clears the busy mark on every way out of the command.
struct BusyMark {
  FirstRunTestState& state;
  ~BusyMark() { state.running.exchange(false); }
};

void run_first_run_test(platform::Desktop& desktop, std::shared_ptr<const SignInParts> shared,
                        std::shared_ptr<runtime::RuntimeHandle> handle, std::string chime,
                        std::optional<std::string> mic_device, Reply<TestAnswer> reply) {
  // A thread that ends without its answer answers "failed".
  struct Last {
    Reply<TestAnswer> reply;
    ~Last() { reply.set(Failed{}); }
  } last{reply};
  const SignInParts& parts = *shared;
  auto sources = parts.test_sources ? parts.test_sources(desktop) : firstrun::TestSources{};
  firstrun::LevelTestContext context;
  context.gate = [shared, handle] {
    return shared->gate ? shared->gate(*handle) : runtime::update_gate(handle.get());
  };
  context.running = &handle->level_test_running();
  context.emit = [&desktop](formats::TrackLevels levels) {
    ipc::emit_first_run_levels(desktop, levels.mic, levels.call);
  };
  context.clock = parts.clock;
  context.sleep_until = parts.sleep_until ? parts.sleep_until : [clock = parts.clock](std::uint64_t at) {
    firstrun::sleep_until_mono(*clock, at);
  };
  firstrun::TestSound sound(std::move(chime), parts.player);
  auto result = firstrun::level_test(context, sources, sound, std::move(mic_device), parts.test_seconds);
  if (result) {
    reply.set(*result);
  } else {
    reply.set(Refused{});
  }
}

Answer first_run_test(Invocation& call, const std::shared_ptr<const SignInParts>& shared) {
  auto& desktop = call.desktop;
  const SignInParts& parts = *shared;
  auto state = desktop.state().get<FirstRunTestState>();
  if (state->running.exchange(true)) return Answer::failure("busy");
  BusyMark mark{*state};

  auto handle = desktop.state().get<runtime::RuntimeHandle>();
  if (!handle) return Answer::failure(ipc::kStillStarting);
  auto chime = parts.chime_path ? parts.chime_path()
                                : Result<std::string, std::string>(unexpected(std::string("no test chime")));
  // The page words "failed"; which file was missing is for the log.
  if (!chime) return failure_with_code("failed", "the chime was not found", chime.error());

  std::optional<std::string> mic_device;
  if (auto paths = paths::resolve(parts.env)) {
    // Unreadable preferences: the system's default microphone.
    if (auto prefs = settings::prefs::load_or_default(paths->prefs_file, *parts.clock))
      mic_device = prefs->mic_device_id;
  }

  Reply<TestAnswer> reply;
  try {
    // Not joined: the command waits for its answer only.
    std::thread([&desktop, shared, handle, chime = *chime, mic_device, reply] {
      set_current_thread_name("first-run-test");
      try {
        run_first_run_test(desktop, shared, handle, chime, mic_device, reply);
      } catch (const std::exception& error) {
        log::error(kIpcLog, "the first-run test failed: {}", error.what());
      } catch (...) {
        log::error(kIpcLog, "the first-run test failed");
      }
    }).detach();
  } catch (const std::system_error& error) {
    return failure_with_code("failed", "the first-run test could not start", error.what());
  }

  auto answer = reply.wait_for(parts.test_answer_limit);
  if (!answer) {
    log::warn(kIpcLog, "the first-run test did not answer in time");
    return Answer::failure("failed");
  }
  if (std::holds_alternative<Refused>(*answer)) return Answer::failure("recording");
  if (std::holds_alternative<Failed>(*answer)) return Answer::failure("failed");
  return Answer::value(formats::write_compact(std::get<formats::FirstRunTestResult>(*answer)));
}

Answer finish_first_run(Invocation& call, const SignInParts& parts) {
  auto& desktop = call.desktop;
  auto paths = paths::resolve(parts.env);
  if (!paths) return failure_with_code(kPrefsUnavailable, "the data folder is not known", paths.error());
  const bool call_failed = call.args.boolean("callFailed");
  auto saved =
      settings::prefs::update(paths->prefs_file, *parts.clock, [call_failed](formats::LocalPrefs& prefs) {
        prefs.first_run_done = true;
        prefs.call_audio_failed = call_failed;
      });
  if (!saved)
    return failure_with_code(kPrefsUnavailable, "the finished first run could not be saved", saved.error());
  hide_window(desktop, "first-run");
  if (auto handle = desktop.state().get<runtime::RuntimeHandle>()) {
    runtime::set_first_run_done(*handle, true);
    handle->changed().notify();
  }
  return Answer::null();
}

Answer play_test_sound(const SignInParts& parts) {
  auto chime = parts.chime_path ? parts.chime_path()
                                : Result<std::string, std::string>(unexpected(std::string("no test chime")));
  if (!chime) {
    log::warn(kIpcLog, "the chime was not found: {}", chime.error());
    return Answer::null();
  }
  if (parts.player) {
    (void)parts.player(*chime, false);
  } else {
    (void)firstrun::play_test_chime(*chime, false);
  }
  return Answer::null();
}

// ---- permissions -----------------------------------------------------------------------------

// Byte for byte against the three names.
std::optional<formats::PermissionKind> kind_of(const std::string& text) {
  return formats::json::enum_from_text<formats::PermissionKind>(text);
}

Answer unknown_permission(const std::string& kind) { return Answer::failure("unknown permission " + kind); }

// The first-run window comes to the front again when it is open.
void show_window_after_check(platform::Desktop& desktop, std::string_view label) {
  auto visible = desktop.is_visible(label);
  if (!visible || !*visible) return;
  show_window(desktop, label);
  (void)desktop.focus_window(label);
}

Answer permission_states(const SignInParts& parts) {
  const auto states = parts.permissions->states({formats::PermissionKind::microphone});
  std::string json = "[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) json += ',';
    json += formats::write_compact(states[i]);
  }
  json += ']';
  return Answer::value(std::move(json));
}

Answer request_permission(Invocation& call, const SignInParts& parts) {
  const auto& text = call.args.string("kind");
  auto kind = kind_of(text);
  if (!kind) return unknown_permission(text);
  const auto state = parts.permissions->microphone_consent(*kind);
  if (*kind != formats::PermissionKind::accessibility &&
      (state == formats::PermissionState::granted || state == formats::PermissionState::denied)) {
    show_window_after_check(call.desktop, "first-run");
  }
  return Answer::text(formats::json::enum_text(state));
}

Answer open_permission_settings(Invocation& call) {
  const auto& text = call.args.string("kind");
  auto kind = kind_of(text);
  if (!kind) return unknown_permission(text);
  permissions::open_microphone_settings(*kind);
  return Answer::null();
}

}  // namespace

void notify_sign_in(platform::Desktop& desktop, bool wrong_state) {
  const auto kind =
      wrong_state ? formats::SignInNoticeKind::wrong_state : formats::SignInNoticeKind::browser_opened;
  log::info(kIpcLog, "sign-in notice: {}", formats::json::enum_text(kind));
  ipc::emit_sign_in_notice(desktop, kind);
}

SignInParts system_sign_in_parts() {
  SignInParts parts;
  auto health =
      std::make_shared<auth::reach::HealthClient>(auth::reach::http_client(std::chrono::seconds(6)));
  parts.healthy = [health](const endpoints::Url& address) { return auth::reach::check(*health, address); };
  std::shared_ptr<platform::Shell> shell = platform::make_system_shell();
  parts.open_url = [shell](const std::string& url) { return shell->open_url(url); };
  parts.test_sources = [](platform::Desktop& desktop) {
    // The test's own pair, on the sound-server connection the recording uses.
    auto services = desktop.state().get<capture::CaptureServices>();
    if (!services) return firstrun::TestSources{};
    return firstrun::test_sources(capture::build_sources(*services));
  };
  parts.chime_path = [] { return resource_path("resources/test-chime.wav"); };
  return parts;
}

void give_sign_in_bodies(ipc::Dispatcher& dispatcher) {
  give_sign_in_bodies(dispatcher, system_sign_in_parts());
}

void give_sign_in_bodies(ipc::Dispatcher& dispatcher, SignInParts parts) {
  auto shared = std::make_shared<const SignInParts>(std::move(parts));
  dispatcher.set_body("sign_in_start", [shared](Invocation& call) { return sign_in_start(call, *shared); });
  dispatcher.set_body("sign_in_cancel", sign_in_cancel);
  dispatcher.set_body("sign_in_reopen", [shared](Invocation& call) { return sign_in_reopen(call, *shared); });
  dispatcher.set_body("first_run_test", [shared](Invocation& call) { return first_run_test(call, shared); });
  dispatcher.set_body("finish_first_run",
                      [shared](Invocation& call) { return finish_first_run(call, *shared); });
  dispatcher.set_body("play_test_sound", [shared](Invocation&) { return play_test_sound(*shared); });
  dispatcher.set_body("permission_states", [shared](Invocation&) { return permission_states(*shared); });
  dispatcher.set_body("request_permission",
                      [shared](Invocation& call) { return request_permission(call, *shared); });
  dispatcher.set_body("recheck_call_audio", [shared](Invocation&) {
    return Answer::text(formats::json::enum_text(
        shared->permissions->microphone_consent(formats::PermissionKind::system_audio)));
  });
  dispatcher.set_body("open_permission_settings", open_permission_settings);
}

}  // namespace velmor::app

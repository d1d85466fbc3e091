// The bodies of the settings window's commands: the computer's own preferences (appearance,
// start at sign-in, microphone), the account's settings through settings sync, the pause of
// automatic recording and the retry of held uploads.
#include <algorithm>
#include <chrono>

#include "app/appearance.h"
#include "app/commands.h"
#include "app/failure_codes.h"
#include "app/log_target.h"
#include "app/settings_env.h"
#include "formats/json/writer.h"
#include "ipc/events.h"
#include "ipc/settings_view.h"
#include "queue/queue.h"
#include "runtime/handle.h"
#include "settings/prefs.h"
#include "settings/sync.h"
#include "util/log.h"
#include "util/text.h"

namespace velmor::app {
namespace {

using ipc::Answer;
using ipc::Invocation;

// Settings read from the server this recently are shown without asking it again.
constexpr std::chrono::milliseconds kRefreshMaxAge{300'000};

ipc::SettingsSources sources_from(platform::Desktop& desktop, const SettingsEnv& env,
                                  const settings::sync::SettingsSync& sync, formats::LocalPrefs prefs) {
  ipc::SettingsSources sources;
  sources.ui_is_arabic = ui_is_arabic(desktop, env);
  sources.prefs = std::move(prefs);
  if (env.input_devices) sources.devices = env.input_devices();
  sources.in_force = sync.current();
  return sources;
}

// The view of this moment; fails with the preferences' error, as the window then has nothing
// true to show of this computer.
Result<formats::SettingsView, std::string> build_view(platform::Desktop& desktop, const SettingsEnv& env,
                                                      const settings::sync::SettingsSync& sync) {
  auto prefs = TRY(settings::prefs::load_or_default(env.prefs_file, *env.clock));
  return ipc::settings_view(sources_from(desktop, env, sync, std::move(prefs)));
}

Answer view_answer(const Result<formats::SettingsView, std::string>& view) {
  if (!view)
    return failure_with_code(kPrefsUnavailable, "prefs.json could not be read for the settings view",
                             view.error());
  return Answer::value(formats::write_compact(*view));
}

Answer get_appearance(Invocation& call) {
  auto env = settings_env(call.desktop);
  auto prefs = settings::prefs::load_or_default(env->prefs_file, *env->clock);
  const auto appearance = prefs ? prefs->appearance.value : formats::Appearance::system;
  return Answer::text(formats::enum_text(appearance));
}

Answer set_appearance(Invocation& call) {
  const auto appearance = formats::enum_from_text<formats::Appearance>(call.args.string("appearance"));
  if (!appearance) return Answer::failure("unknown_appearance");
  auto env = settings_env(call.desktop);
  auto saved = settings::prefs::update(env->prefs_file, *env->clock, [&](formats::LocalPrefs& prefs) {
    prefs.appearance.value = *appearance;
  });
  if (!saved) return failure_with_code(kPrefsUnavailable, "the appearance could not be saved", saved.error());
  apply_appearance(call.desktop, *appearance);
  (void)ipc::emit_appearance(call.desktop, *appearance);
  return Answer::null();
}

Answer set_start_at_sign_in(Invocation& call) {
  const bool on = call.args.boolean("on");
  auto env = settings_env(call.desktop);
  if (!env->login_item)
    return failure_with_code(kLoginItemFailed, "start at sign-in cannot be switched",
                             "there is no login item on this system");
  const auto program = env->exe_path ? env->exe_path() : std::nullopt;
  if (on) {
    if (!program)
      return failure_with_code(kLoginItemFailed, "the login item could not be turned on",
                               "the program's own path is not known");
    if (auto switched = env->login_item->turn_on(*program); !switched)
      return failure_with_code(kLoginItemFailed, "the login item could not be turned on", switched.error());
  } else if (auto switched = env->login_item->turn_off(); !switched) {
    return failure_with_code(kLoginItemFailed, "the login item could not be turned off", switched.error());
  }
  // The login item stays switched when the file cannot be written: it is what the user asked for.
  auto saved = settings::prefs::update(env->prefs_file, *env->clock, [&](formats::LocalPrefs& prefs) {
    prefs.start_at_sign_in = on;
    prefs.autostart_path = on ? program : std::nullopt;
  });
  if (!saved)
    return failure_with_code(kPrefsUnavailable, "start at sign-in could not be saved", saved.error());
  return Answer::null();
}

Answer set_mic_device(Invocation& call) {
  const auto device = call.args.string_or_null("deviceId");
  auto env = settings_env(call.desktop);
  if (device) {
    const auto devices = env->input_devices ? env->input_devices() : std::vector<formats::AudioDeviceView>{};
    const bool listed =
        std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == *device; });
    if (!listed) return Answer::failure("not_found");
  }
  auto saved = settings::prefs::update(env->prefs_file, *env->clock,
                                       [&](formats::LocalPrefs& prefs) { prefs.mic_device_id = device; });
  if (!saved)
    return failure_with_code(kPrefsUnavailable, "the microphone choice could not be saved", saved.error());
  // Without the recording side the choice is in prefs.json, where the controller reads it at its
  // start.
  if (auto handle = call.desktop.state().get<runtime::RuntimeHandle>()) {
    runtime::send_command(*handle, runtime::command::SetMicDevice{device});
  }
  return Answer::null();
}

Answer get_settings_view(Invocation& call) {
  auto sync = call.desktop.state().get<settings::sync::SettingsSync>();
  auto env = settings_env(call.desktop);
  return view_answer(build_view(call.desktop, *env, *sync));
}

Answer refresh_settings(Invocation& call) {
  auto sync = call.desktop.state().get<settings::sync::SettingsSync>();
  auto env = settings_env(call.desktop);
  if (auto read = sync->refresh(kRefreshMaxAge); !read) {
    log::info(kIpcLog, "the settings could not be read: {}", read.error().code_text());
  }
  return view_answer(build_view(call.desktop, *env, *sync));
}

Answer change_setting(Invocation& call) {
  auto change = formats::read_record<formats::SettingsChange>(call.args.value("change"));
  if (!change) return Answer::failure(ipc::invalid_args("change_setting", "change", change.error().message));
  auto sync = call.desktop.state().get<settings::sync::SettingsSync>();
  if (!sync) return Answer::failure(ipc::kStillStarting);
  auto env = settings_env(call.desktop);
  if (auto done = sync->change(*change); !done) return Answer::failure(done.error().code_text());
  auto view = build_view(call.desktop, *env, *sync);
  if (view) return view_answer(view);
  // The server has the change: the window must not say it was not saved. What prefs.json would
  // add is shown at its defaults until the file reads again.
  auto sources = sources_from(call.desktop, *env, *sync, formats::LocalPrefs{});
  return Answer::value(formats::write_compact(ipc::settings_view(sources)));
}

std::optional<PauseChoice> pause_choice(std::string_view text) {
  if (text == "hour") return PauseChoice::hour;
  if (text == "tomorrow") return PauseChoice::tomorrow;
  if (text == "indefinite") return PauseChoice::indefinite;
  return std::nullopt;
}

Answer pause_auto(Invocation& call) {
  const auto& until = call.args.string("until");
  const auto choice = pause_choice(until);
  if (!choice) return Answer::failure("unknown pause " + quoted_for_message(until));
  auto sync = call.desktop.state().get<settings::sync::SettingsSync>();
  if (!sync) return Answer::failure(ipc::kStillStarting);
  auto env = settings_env(call.desktop);
  const auto now = env->clock->now();
  sync->save_pause(env->pause_end ? env->pause_end(*choice, now) : tray::pause::paused_until(*choice, now));
  return Answer::null();
}

Answer resume_auto(Invocation& call) {
  call.desktop.state().get<settings::sync::SettingsSync>()->save_pause(std::nullopt);
  return Answer::null();
}

Answer retry_held(Invocation& call) {
  std::uint64_t lifted = 0;
  if (auto queue = call.desktop.state().get<queue::Queue>()) lifted = queue->lift_holds();
  if (auto handle = call.desktop.state().get<runtime::RuntimeHandle>()) handle->changed().notify();
  return Answer::value(std::to_string(lifted));
}

}  // namespace

void give_settings_bodies(ipc::Dispatcher& dispatcher) {
  dispatcher.set_body("get_appearance", get_appearance);
  dispatcher.set_body("set_appearance", set_appearance);
  dispatcher.set_body("set_start_at_sign_in", set_start_at_sign_in);
  dispatcher.set_body("set_mic_device", set_mic_device);
  dispatcher.set_body("get_settings_view", get_settings_view);
  dispatcher.set_body("refresh_settings", refresh_settings);
  dispatcher.set_body("change_setting", change_setting);
  dispatcher.set_body("pause_auto", pause_auto);
  dispatcher.set_body("resume_auto", resume_auto);
  dispatcher.set_body("retry_held", retry_held);
}

}  // namespace velmor::app

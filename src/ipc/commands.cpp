#include "ipc/commands.h"

namespace velmor::ipc {
namespace {

constexpr ArgSpec kRecord[] = {{"record", ArgType::boolean}};
constexpr ArgSpec kHeight[] = {{"height", ArgType::number}};
constexpr ArgSpec kPath[] = {{"path", ArgType::string}};
constexpr ArgSpec kOptionalPath[] = {{"path", ArgType::string_or_null}};
constexpr ArgSpec kVisible[] = {{"visible", ArgType::boolean}};
constexpr ArgSpec kLocale[] = {{"locale", ArgType::string}};
constexpr ArgSpec kAppearance[] = {{"appearance", ArgType::string}};
constexpr ArgSpec kDeviceId[] = {{"deviceId", ArgType::string_or_null}};
constexpr ArgSpec kOn[] = {{"on", ArgType::boolean}};
constexpr ArgSpec kChange[] = {{"change", ArgType::settings_change}};
constexpr ArgSpec kUntil[] = {{"until", ArgType::string}};
constexpr ArgSpec kCallFailed[] = {{"callFailed", ArgType::boolean}};
constexpr ArgSpec kKind[] = {{"kind", ArgType::string}};
constexpr ArgSpec kChoice[] = {{"choice", ArgType::choice}};
constexpr ArgSpec kEverywhere[] = {{"everywhere", ArgType::boolean}};

using enum RunMode;
constexpr std::span<const ArgSpec> kNone{};

constexpr CommandSpec plain(std::string_view name, RunMode run, std::span<const ArgSpec> args = kNone) {
  return {name, run, args, std::nullopt, Guard::none, std::nullopt};
}
constexpr CommandSpec guarded(std::string_view name, RunMode run, std::span<const ArgSpec> args, Guard guard,
                              Shared needs) {
  return {name, run, args, std::nullopt, guard, needs};
}
constexpr CommandSpec supplied(std::string_view name, RunMode run, std::span<const ArgSpec> args,
                               Shared value) {
  return {name, run, args, value, Guard::none, std::nullopt};
}

constexpr Guard kStarting = Guard::still_starting;
constexpr Guard kAction = Guard::controller_action;
constexpr Guard kModels = Guard::transcription;

const std::array<CommandSpec, 48> kCommands = {{
    plain("quit", task_and_pool),
    // The body answers "the app is still starting" itself: a run without a journal has a state.
    plain("get_snapshot", task_and_pool),
    guarded("record_now", now, kNone, kAction, Shared::runtime),
    guarded("pause_recording", now, kNone, kAction, Shared::runtime),
    guarded("resume_recording", now, kNone, kAction, Shared::runtime),
    guarded("stop_recording", now, kNone, kAction, Shared::runtime),
    guarded("discard_recording", now, kNone, kAction, Shared::runtime),
    guarded("mark_private", now, kNone, kAction, Shared::runtime),
    guarded("answer_ask", now, kRecord, kAction, Shared::runtime),
    plain("open_sign_in", now),
    plain("open_first_run", now),
    plain("open_settings", now),
    plain("hide_tray", now),
    plain("fit_ask", now, kHeight),
    plain("fit_tray", now, kHeight),
    plain("fit_badge", now, kHeight),
    plain("open_website", now, kPath),
    guarded("set_badge_visible", now, kVisible, kStarting, Shared::runtime),
    guarded("check_for_updates", now, kNone, Guard::updates, Shared::updater),
    plain("macos_major", now),
    supplied("sign_in_start", task, kLocale, Shared::session),
    supplied("sign_in_cancel", now, kNone, Shared::session),
    supplied("sign_in_reopen", now, kNone, Shared::session),
    plain("get_appearance", task_and_pool),
    plain("set_appearance", task_and_pool, kAppearance),
    // Checks and stores the choice first; then looks for the recording side itself.
    plain("set_mic_device", task_and_pool, kDeviceId),
    plain("set_start_at_sign_in", task_and_pool, kOn),
    guarded("get_settings_view", task_and_pool, kNone, kStarting, Shared::settings),
    guarded("refresh_settings", task_and_pool, kNone, kStarting, Shared::settings),
    // Reads its change before it looks for the settings store, so a malformed one is refused first.
    plain("change_setting", task_and_pool, kChange),
    // Refuses an unknown choice before it looks for the settings store.
    plain("pause_auto", task, kUntil),
    guarded("resume_auto", task, kNone, kStarting, Shared::settings),
    plain("retry_held", task_and_pool),
    plain("play_test_sound", now),
    // The first-run test state is supplied by the framework, then the runtime is looked up.
    {"first_run_test", task, kNone, Shared::first_run_state, kStarting, Shared::runtime},
    plain("finish_first_run", task_and_pool, kCallFailed),
    plain("permission_states", task_and_pool),
    plain("request_permission", task, kKind),
    plain("recheck_call_audio", task),
    plain("open_permission_settings", now, kKind),
    guarded("get_processing_view", now, kNone, kModels, Shared::transcription),
    guarded("choose_processing", task_and_pool, kChoice, kModels, Shared::transcription),
    guarded("look_for_models", task_and_pool, kEverywhere, kModels, Shared::transcription),
    guarded("use_found_model", task_and_pool, kPath, kModels, Shared::transcription),
    guarded("pick_english_model", task_and_pool, kOptionalPath, kModels, Shared::transcription),
    guarded("remove_model", task_and_pool, kNone, kModels, Shared::transcription),
    guarded("cancel_model_search", now, kNone, kModels, Shared::transcription),
    guarded("cancel_model_download", now, kNone, kModels, Shared::transcription),
}};

}  // namespace

std::span<const CommandSpec> commands() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string_view shared_name(Shared shared) {
  switch (shared) {
    case Shared::runtime:
      return "runtime";
    case Shared::settings:
      return "settings";
    case Shared::session:
      return "session";
    case Shared::first_run_state:
      return "state";
    case Shared::transcription:
      return "transcription";
    case Shared::updater:
      return "updater";
  }
  return "state";
}

}  // namespace velmor::ipc

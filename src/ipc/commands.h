#pragma once
#include <array>
#include <optional>
#include <span>
#include <string_view>

// The 48 commands the front end can call: names, where each runs, its arguments and the
// shared object it cannot do without.
namespace velmor::ipc {

// now: on the thread that delivers the call (the main thread), answered before the dispatcher
// returns. task: on the command pool, answered when it ends. task_and_pool: the same, for a
// body whose work blocks (files, preferences, snapshot building, model files).
enum class RunMode { now, task, task_and_pool };

// string_or_null may also be left out, which counts as null.
enum class ArgType { boolean, number, string, string_or_null, choice, settings_change };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// Objects that set-up registers one by one; a command may find them still missing.
enum class Shared { runtime, settings, session, first_run_state, transcription, updater };

// What a command does while the object it needs is missing.
enum class Guard {
  none,
  still_starting,     // fails with "the app is still starting"
  controller_action,  // logs "the app is still starting" and answers null
  transcription,      // fails with "transcription_unavailable"
  updates,            // fails with "updates_off"
};

struct CommandSpec {
  std::string_view name;
  RunMode run;
  std::span<const ArgSpec> args;
  // A value the framework supplies (session, first-run state); refused before the body when absent.
  std::optional<Shared> supplied;
  Guard guard = Guard::none;
  std::optional<Shared> needs;  // the object the guard looks for
};

inline constexpr std::string_view kStillStarting = "the app is still starting";
inline constexpr std::string_view kTranscriptionUnavailable = "transcription_unavailable";
inline constexpr std::string_view kUpdatesOff = "updates_off";
// The failure code of a command whose body this build does not have yet.
inline constexpr std::string_view kNotImplemented = "not_implemented";

std::span<const CommandSpec> commands();
// Byte for byte: no trimming, no case folding.
const CommandSpec* find_command(std::string_view name);

std::string_view shared_name(Shared shared);

}  // namespace velmor::ipc

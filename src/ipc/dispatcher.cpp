#include "ipc/dispatcher.h"

#include <exception>

#include "util/log.h"
#include "util/text.h"

namespace velmor::ipc {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::ipc"};

Answer not_implemented(Invocation&) { return Answer::failure(kNotImplemented); }

std::string not_registered(std::string_view value, std::string_view command) {
  return "the value `" + std::string(value) + "` of command `" + std::string(command) +
         "` is not registered yet";
}

}  // namespace

Answer Answer::failure(std::string_view text) { return {false, json_quoted(text), nullptr}; }

Answer Answer::text(std::string_view text) { return {true, json_quoted(text), nullptr}; }

Answer macos_major(Invocation&) { return Answer::value("0"); }

struct Dispatcher::Core {
  Registered registered;
  std::mutex mutex;  // set-up gives bodies and the rule while early calls may already run
  std::map<std::string, Body, std::less<>> bodies;
  FirstRunRule first_run_rule;
};

std::string action_name(const CommandSpec& command, const Args& args) {
  const std::string_view name = command.name;
  if (name == "record_now") return "RecordNow";
  if (name == "pause_recording") return "Pause";
  if (name == "resume_recording") return "Resume";
  if (name == "stop_recording") return "Stop";
  if (name == "discard_recording") return "Discard";
  if (name == "mark_private") return "MarkPrivate";
  if (name == "answer_ask") return args.boolean("record") ? "AnswerAsk(true)" : "AnswerAsk(false)";
  return std::string(name);
}

Dispatcher::Dispatcher(TaskThreads& tasks, std::function<bool(Shared)> registered)
    : Dispatcher(tasks, Registered([registered = std::move(registered)](platform::Desktop&, Shared shared) {
        return registered(shared);
      })) {}

Dispatcher::Dispatcher(TaskThreads& tasks, Registered registered)
    : tasks_(tasks), core_(std::make_shared<Core>()) {
  core_->registered = std::move(registered);
  for (const auto& command : commands()) core_->bodies.emplace(std::string(command.name), not_implemented);
  core_->bodies["macos_major"] = macos_major;
}

bool Dispatcher::set_body(std::string_view name, Body body) {
  std::lock_guard lock(core_->mutex);
  auto found = core_->bodies.find(name);
  if (found == core_->bodies.end()) return false;
  found->second = std::move(body);
  return true;
}

void Dispatcher::set_first_run_rule(FirstRunRule rule) {
  std::lock_guard lock(core_->mutex);
  core_->first_run_rule = std::move(rule);
}

Answer Dispatcher::run(Core& core, platform::Desktop& desktop, const CommandSpec& command,
                       const platform::InvokeCall& call, const Payload& payload) {
  if (command.supplied && !core.registered(desktop, *command.supplied)) {
    return Answer::failure(not_registered(shared_name(*command.supplied), command.name));
  }
  auto args = Args::read(command, payload);
  if (!args) return Answer::failure(args.error());
  if (command.name == "record_now") {
    // The rule comes before the recording side is looked for: it needs only the preferences.
    FirstRunRule rule;
    {
      std::lock_guard lock(core.mutex);
      rule = core.first_run_rule;
    }
    if (rule.pending_with_unanswered_permission && rule.pending_with_unanswered_permission(desktop)) {
      log::info(kLog, "record now opens the first run: a permission it needs has not been answered yet");
      if (rule.open_first_run_if_pending) rule.open_first_run_if_pending(desktop);
      return Answer::null();
    }
  }
  if (command.needs && !core.registered(desktop, *command.needs)) {
    switch (command.guard) {
      case Guard::still_starting:
        return Answer::failure(kStillStarting);
      case Guard::controller_action:
        // The action is lost; nothing is queued for later.
        log::warn(kLog, "{} dropped: {}", action_name(command, *args), kStillStarting);
        return Answer::null();
      case Guard::transcription:
        return Answer::failure(kTranscriptionUnavailable);
      case Guard::updates:
        return Answer::failure(kUpdatesOff);
      case Guard::none:
        break;
    }
  }
  Body body;
  {
    std::lock_guard lock(core.mutex);
    auto found = core.bodies.find(command.name);
    body = found == core.bodies.end() ? Body(not_implemented) : found->second;
  }
  Invocation invocation{desktop, *args, call};
  try {
    return body(invocation);
  } catch (const std::exception& error) {
    log::error(kLog, "the command {} failed: {}", command.name, error.what());
  } catch (...) {
    log::error(kLog, "the command {} failed", command.name);
  }
  return Answer::failure("the command failed");
}

bool Dispatcher::invoke(platform::Desktop& desktop, const platform::InvokeCall& call,
                        const platform::Responder& responder) {
  return invoke(desktop, call, Payload{call.args_json}, responder);
}

bool Dispatcher::invoke(platform::Desktop& desktop, const platform::InvokeCall& call, Payload payload,
                        const platform::Responder& responder) {
  const CommandSpec* command = find_command(call.command);
  if (command == nullptr) return false;
  auto answer_with = [](const platform::Responder& to, Answer answer) {
    if (answer.ok) {
      to.resolve(std::move(answer.json));
    } else {
      to.reject(std::move(answer.json));
    }
  };
  if (command->run == RunMode::now) {
    answer_with(responder, run(*core_, desktop, *command, call, payload));
    return true;
  }
  // Arguments of a task are read on its thread, after the dispatcher has returned. A task that
  // cannot start drops its responder, which rejects the call. The desktop lives as long as the
  // process (the framework's promise); the task holds the rest.
  tasks_.spawn([core = core_, &desktop, command, call, payload = std::move(payload), responder, answer_with] {
    answer_with(responder, run(*core, desktop, *command, call, payload));
  });
  return true;
}

platform::InvokeHandler Dispatcher::handler() {
  return [this](platform::Desktop& desktop, const platform::InvokeCall& call,
                const platform::Responder& responder) { return invoke(desktop, call, responder); };
}

}  // namespace velmor::ipc

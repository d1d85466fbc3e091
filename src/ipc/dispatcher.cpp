#include "ipc/dispatcher.h"

#include <exception>

#include "formats/json/writer.h"
#include "util/log.h"

namespace velmor::ipc {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::ipc"};

Answer not_implemented(Invocation&) { return Answer::failure(kNotImplemented); }

std::string not_registered(std::string_view value, std::string_view command) {
  return "the value `" + std::string(value) + "` of command `" + std::string(command) +
         "` is not registered yet";
}

}  // namespace

Answer Answer::failure(std::string_view text) {
  std::string json;
  formats::append_escaped(json, text);
  return {false, std::move(json)};
}

Answer macos_major(Invocation&) { return Answer::value("0"); }

Dispatcher::Dispatcher(ThreadPool& pool, std::function<bool(Shared)> registered)
    : Dispatcher(pool, Registered([registered = std::move(registered)](platform::Desktop&, Shared shared) {
        return registered(shared);
      })) {}

Dispatcher::Dispatcher(ThreadPool& pool, Registered registered) : pool_(pool), registered_(std::move(registered)) {
  for (const auto& command : commands()) bodies_.emplace(std::string(command.name), not_implemented);
  bodies_["macos_major"] = macos_major;
}

bool Dispatcher::set_body(std::string_view name, Body body) {
  std::lock_guard lock(bodies_mutex_);
  auto found = bodies_.find(name);
  if (found == bodies_.end()) return false;
  found->second = std::move(body);
  return true;
}

Answer Dispatcher::run(platform::Desktop& desktop, const CommandSpec& command,
                       const platform::InvokeCall& call, const Payload& payload) {
  if (command.supplied && !registered_(desktop, *command.supplied)) {
    return Answer::failure(not_registered(shared_name(*command.supplied), command.name));
  }
  auto args = Args::read(command, payload);
  if (!args) return Answer::failure(args.error());
  if (command.needs && !registered_(desktop, *command.needs)) {
    switch (command.guard) {
      case Guard::still_starting:
        return Answer::failure(kStillStarting);
      case Guard::controller_action:
        log::warn(kLog, "{}", kStillStarting);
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
    std::lock_guard lock(bodies_mutex_);
    auto found = bodies_.find(command.name);
    body = found == bodies_.end() ? Body(not_implemented) : found->second;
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
    answer_with(responder, run(desktop, *command, call, payload));
    return true;
  }
  // Arguments of a task are read on the pool, after the dispatcher has returned. A job the
  // pool no longer takes drops its responder, which rejects the call.
  pool_.submit([this, &desktop, command, call, payload = std::move(payload), responder, answer_with] {
    answer_with(responder, run(desktop, *command, call, payload));
  });
  return true;
}

platform::InvokeHandler Dispatcher::handler() {
  return [this](platform::Desktop& desktop, const platform::InvokeCall& call,
                const platform::Responder& responder) { return invoke(desktop, call, responder); };
}

}  // namespace velmor::ipc

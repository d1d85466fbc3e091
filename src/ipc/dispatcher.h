#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ipc/args.h"
#include "ipc/commands.h"
#include "platform/webview.h"
#include "util/task_threads.h"

// The one entry through which every call of the front end passes.
namespace velmor::ipc {

// What a command answers: a JSON value for a fulfilled call, or a failure value (a JSON
// string) for a rejected one.
struct Answer {
  bool ok = true;
  std::string json = "null";
  // Let go only once the answer has been handed to the page: a body whose answer must not be
  // overtaken by its own events holds their lock here (and may send one more in its release).
  std::shared_ptr<void> hold;

  static Answer value(std::string json) { return {true, std::move(json), nullptr}; }
  static Answer null() { return {true, "null", nullptr}; }
  // A snake_case code or a short sentence, sent as a JSON string.
  static Answer failure(std::string_view text);
  // A text value, sent as a JSON string.
  static Answer text(std::string_view text);
  bool operator==(const Answer& other) const { return ok == other.ok && json == other.json; }
};

struct Invocation {
  platform::Desktop& desktop;
  const Args& args;
  const platform::InvokeCall& call;
};

// A command's body; it runs only after its arguments were read and the object it needs is there.
using Body = std::function<Answer(Invocation&)>;

// `record_now`'s first-run rule, which holds before the recording side is even there: the user
// is taken to the first run instead of a recording while a permission it needs is unanswered.
struct FirstRunRule {
  // True while the first run is pending and the microphone or the system audio is not determined.
  std::function<bool(platform::Desktop&)> pending_with_unanswered_permission;
  // Opens the first run when prefs.json still says it is pending.
  std::function<void(platform::Desktop&)> open_first_run_if_pending;
};

class Dispatcher {
 public:
  // `registered` says whether set-up has put a shared object in place yet. Tasks run on `tasks`,
  // each on its own thread, so no task waits for another to start.
  using Registered = std::function<bool(platform::Desktop&, Shared)>;
  Dispatcher(TaskThreads& tasks, Registered registered);
  Dispatcher(TaskThreads& tasks, std::function<bool(Shared)> registered);

  // Gives a command its body; every one of the 48 commands has one, which answers
  // "not_implemented" until it is given its own. False for a name outside the table.
  bool set_body(std::string_view name, Body body);
  void set_first_run_rule(FirstRunRule rule);

  // True for each of the 48 names, false for any other (the framework then rejects the call).
  // A command of run mode now is answered before this returns; the others are answered from
  // a task thread.
  bool invoke(platform::Desktop& desktop, const platform::InvokeCall& call,
              const platform::Responder& responder);
  // The same with an explicit payload (the framework's raw-bytes delivery).
  bool invoke(platform::Desktop& desktop, const platform::InvokeCall& call, Payload payload,
              const platform::Responder& responder);

  // For the framework: `[&](Desktop& d, const InvokeCall& c, const Responder& r) { ... }`.
  platform::InvokeHandler handler();

 private:
  // What a running task needs of the dispatcher; each task holds it, so a task that outlives the
  // dispatcher (one still running at exit) finds it all still there.
  struct Core;
  static Answer run(Core& core, platform::Desktop& desktop, const CommandSpec& command,
                    const platform::InvokeCall& call, const Payload& payload);

  TaskThreads& tasks_;
  std::shared_ptr<Core> core_;
};

// How the log writes the user action that a command hands to the recording controller:
// "RecordNow", "Pause", ..., "AnswerAsk(true)".
std::string action_name(const CommandSpec& command, const Args& args);

// "macos_major": this is no macOS, so 0.
Answer macos_major(Invocation&);

}  // namespace velmor::ipc

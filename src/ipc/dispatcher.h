#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "ipc/args.h"
#include "ipc/commands.h"
#include "platform/webview.h"
#include "util/thread_pool.h"

// The one entry through which every call of the front end passes.
namespace velmor::ipc {

// What a command answers: a JSON value for a fulfilled call, or a failure value (a JSON
// string) for a rejected one.
struct Answer {
  bool ok = true;
  std::string json = "null";

  static Answer value(std::string json) { return {true, std::move(json)}; }
  static Answer null() { return {true, "null"}; }
  // A snake_case code or a short sentence, sent as a JSON string.
  static Answer failure(std::string_view text);
  bool operator==(const Answer&) const = default;
};

struct Invocation {
  platform::Desktop& desktop;
  const Args& args;
  const platform::InvokeCall& call;
};

// A command's body; it runs only after its arguments were read and the object it needs is there.
using Body = std::function<Answer(Invocation&)>;

class Dispatcher {
 public:
  // `registered` says whether set-up has put a shared object in place yet.
  using Registered = std::function<bool(platform::Desktop&, Shared)>;
  Dispatcher(ThreadPool& pool, Registered registered);
  Dispatcher(ThreadPool& pool, std::function<bool(Shared)> registered);

  // Gives a command its body; every one of the 48 commands has one, which answers
  // "not_implemented" until it is given its own. False for a name outside the table.
  bool set_body(std::string_view name, Body body);

  // True for each of the 48 names, false for any other (the framework then rejects the call).
  // A command of run mode now is answered before this returns; the others are answered from
  // the pool.
  bool invoke(platform::Desktop& desktop, const platform::InvokeCall& call,
              const platform::Responder& responder);
  // The same with an explicit payload (the framework's raw-bytes delivery).
  bool invoke(platform::Desktop& desktop, const platform::InvokeCall& call, Payload payload,
              const platform::Responder& responder);

  // For the framework: `[&](Desktop& d, const InvokeCall& c, const Responder& r) { ... }`.
  platform::InvokeHandler handler();

 private:
  Answer run(platform::Desktop& desktop, const CommandSpec& command, const platform::InvokeCall& call,
             const Payload& payload);

  ThreadPool& pool_;
  Registered registered_;
  std::mutex bodies_mutex_;  // set-up gives bodies while early calls may already run
  std::map<std::string, Body, std::less<>> bodies_;
};

// "macos_major": this is no macOS, so 0.
Answer macos_major(Invocation&);

}  // namespace velmor::ipc

#pragma once
#include <memory>

#include "ipc/dispatcher.h"
#include "util/task_threads.h"

namespace velmor::app {

// The command surface with the bodies the shell owns: `macos_major`, `quit` (the exit path on a
// task thread, then the loop's end) and `record_now`'s first-run rule. Every other command
// answers through its module's body, and until set-up has put the shared objects in place the
// dispatcher's guards answer for them.
std::unique_ptr<ipc::Dispatcher> make_dispatcher(TaskThreads& tasks);

// The settings window's commands: appearance, start at sign-in, microphone, the account's
// settings, the pause of automatic recording and the retry of held uploads.
void give_settings_bodies(ipc::Dispatcher& dispatcher);

// Whether set-up has put the object a command needs into the state store.
bool registered(const platform::StateStore& store, ipc::Shared shared);

}  // namespace velmor::app

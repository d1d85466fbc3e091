#pragma once
#include <functional>
#include <memory>

#include "endpoints/url.h"
#include "formats/enums.h"
#include "ipc/dispatcher.h"
#include "transcribe/mod.h"
#include "util/task_threads.h"

namespace velmor::app {

// The command surface with the bodies the shell owns: `macos_major`, `quit` (the exit path on a
// task thread, then the loop's end) and `record_now`'s first-run rule. Every other command
// answers through its module's body, and until set-up has put the shared objects in place the
// dispatcher's guards answer for them.
std::unique_ptr<ipc::Dispatcher> make_dispatcher(TaskThreads& tasks);

// The processing section's commands, over the Transcriber of the registered TranscriptionPort;
// the model download runs on `tasks`.
void give_processing_bodies(ipc::Dispatcher& dispatcher, TaskThreads& tasks);

// The processing notifier the transcription set-up installs: each change sends the fresh view as
// the event "processing" to the settings window alone; a failed send is dropped.
transcribe::ProcessingListener processing_events(platform::Desktop& desktop,
                                                 const transcribe::Transcriber& transcriber);

// The sign-in, first-run and permission commands over the real system.
void give_sign_in_bodies(ipc::Dispatcher& dispatcher);

// The bodies of the recording, window and website commands, and record now's first-run rule.
void give_window_bodies(ipc::Dispatcher& dispatcher);

// The microphone's consent and the system audio's state as record now's first-run rule reads
// them; without one in the state store, the permissions of this system.
struct ConsentReading {
  std::function<formats::PermissionState()> microphone;
  std::function<formats::PermissionState()> system_audio;
};

// The web application whose pages open_website opens; the built-in server address without one.
struct WebAppAddress {
  endpoints::Url url;
};

// True while prefs.json says the first run is pending and a permission it needs is unanswered.
bool first_run_waits_on_a_permission(platform::Desktop& desktop);

// The settings window's commands: appearance, start at sign-in, microphone, the account's
// settings, the pause of automatic recording and the retry of held uploads.
void give_settings_bodies(ipc::Dispatcher& dispatcher);

// Whether set-up has put the object a command needs into the state store.
bool registered(const platform::StateStore& store, ipc::Shared shared);

}  // namespace velmor::app

// The processing section's eight commands: thin wrappers over on-device transcription's model
// commands, which start the work those ask for (the model download, the model search) and answer
// the fresh processing view. The transcription side tells the settings window of every change
// itself.
#include "app/commands.h"
#include "app/failure_codes.h"
#include "app/log_target.h"
#include "app/ports.h"
#include "ipc/events.h"
#include "transcribe/model_commands.h"
#include "transcribe/processing.h"
#include "util/log.h"

namespace velmor::app {
namespace {

struct Found {
  std::shared_ptr<TranscriptionPort> port;
  std::shared_ptr<transcribe::Transcriber> transcriber;
};

Found look_up(platform::Desktop& desktop) {
  auto port = desktop.state().get<TranscriptionPort>();
  auto transcriber = port ? port->transcriber() : nullptr;
  return {std::move(port), std::move(transcriber)};
}

// Every processing view the settings window gets, as an event or as an answer, is built and
// handed on under one lock, so the page receives them in the order they were built. An answer is
// also followed by the same view as an event: the page takes an answer a moment after it arrives,
// and a view that the work had already passed (the search "looking" when its "done" went out just
// before) would otherwise stay on screen.
class ProcessingOutbox {
 public:
  explicit ProcessingOutbox(platform::Desktop& desktop) : desktop_(desktop) {}

  void emit(const transcribe::Transcriber& transcriber) {
    std::lock_guard lock(mutex_);
    ipc::emit_processing(desktop_,
                         transcribe::write_processing_view(transcribe::processing_view(transcriber)));
  }

  ipc::Answer answer(const transcribe::Transcriber& transcriber) {
    auto hold = std::make_shared<Hold>(desktop_, mutex_);
    hold->json = transcribe::write_processing_view(transcribe::processing_view(transcriber));
    ipc::Answer out = ipc::Answer::value(hold->json);
    out.hold = std::move(hold);
    return out;
  }

 private:
  // Released once the answer is on its way to the page: the event goes after it, then the lock.
  struct Hold {
    Hold(platform::Desktop& desktop, std::mutex& mutex) : desktop(desktop), lock(mutex) {}
    ~Hold() { ipc::emit_processing(desktop, std::move(json)); }
    platform::Desktop& desktop;
    std::unique_lock<std::mutex> lock;
    std::string json;
  };

  platform::Desktop& desktop_;
  std::mutex mutex_;
};

std::shared_ptr<ProcessingOutbox> outbox_of(platform::Desktop& desktop) {
  auto& store = desktop.state();
  if (auto outbox = store.get<ProcessingOutbox>()) return outbox;
  // Two first callers at once both build one; the store keeps the first.
  store.put(std::make_shared<ProcessingOutbox>(desktop));
  return store.get<ProcessingOutbox>();
}

ipc::Answer view_of(platform::Desktop& desktop, const transcribe::Transcriber& transcriber) {
  return outbox_of(desktop)->answer(transcriber);
}

ipc::Answer unavailable() { return ipc::Answer::failure(ipc::kTranscriptionUnavailable); }

ipc::Answer refused(transcribe::ModelCommandError error) {
  return ipc::Answer::failure(transcribe::model_command_error_text(error));
}

// Each body holds its own reference to the transcription object until it ends.
template <class Body>
ipc::Body with_transcriber(Body body) {
  return [body = std::move(body)](ipc::Invocation& call) {
    auto found = look_up(call.desktop);
    if (!found.transcriber) return unavailable();
    return body(call, found);
  };
}

}  // namespace

transcribe::ProcessingListener processing_events(platform::Desktop& desktop,
                                                 const transcribe::Transcriber& transcriber) {
  return [outbox = outbox_of(desktop), &transcriber] { outbox->emit(transcriber); };
}

void give_processing_bodies(ipc::Dispatcher& dispatcher, TaskThreads& tasks) {
  dispatcher.set_body("get_processing_view", with_transcriber([](ipc::Invocation& call, Found& found) {
                        return view_of(call.desktop, *found.transcriber);
                      }));
  dispatcher.set_body("choose_processing", with_transcriber([&tasks](ipc::Invocation& call, Found& found) {
                        auto download =
                            transcribe::choose_processing(*found.transcriber, call.args.choice("choice"));
                        if (!download) return refused(download.error());
                        // The download runs on and reports through "processing" events; the
                        // answer does not wait for it.
                        if (*download && !tasks.spawn([port = found.port] { port->download_model(); })) {
                          log::error(kIpcLog, "the model download could not start: no task thread");
                        }
                        return view_of(call.desktop, *found.transcriber);
                      }));
  dispatcher.set_body(
      "look_for_models", with_transcriber([](ipc::Invocation& call, Found& found) {
        if (transcribe::look_for_models(*found.transcriber, call.args.boolean("everywhere"))) {
          if (auto started = found.transcriber->start_model_search(); !started) {
            log::error(kIpcLog, "the model search could not start: {}", started.error());
          }
        }
        return view_of(call.desktop, *found.transcriber);
      }));
  dispatcher.set_body("use_found_model", with_transcriber([](ipc::Invocation& call, Found& found) {
                        auto used = transcribe::use_found_model(
                            *found.transcriber, std::filesystem::path(call.args.string("path")));
                        return used ? view_of(call.desktop, *found.transcriber) : refused(used.error());
                      }));
  dispatcher.set_body("pick_english_model", with_transcriber([](ipc::Invocation& call, Found& found) {
                        const auto text = call.args.string_or_null("path");
                        auto picked = transcribe::pick_english_model(
                            *found.transcriber,
                            text ? std::optional(std::filesystem::path(*text)) : std::nullopt);
                        return picked ? view_of(call.desktop, *found.transcriber) : refused(picked.error());
                      }));
  dispatcher.set_body("remove_model", with_transcriber([](ipc::Invocation& call, Found& found) {
                        auto removed = transcribe::remove_model(*found.transcriber);
                        if (!removed)
                          return failure_with_code(kModelNotRemoved, "the model could not be removed",
                                                   removed.error());
                        return view_of(call.desktop, *found.transcriber);
                      }));
  dispatcher.set_body("cancel_model_search", with_transcriber([](ipc::Invocation&, Found& found) {
                        transcribe::cancel_model_search(*found.transcriber);
                        return ipc::Answer::null();
                      }));
  dispatcher.set_body("cancel_model_download", with_transcriber([](ipc::Invocation&, Found& found) {
                        transcribe::cancel_model_download(*found.transcriber);
                        return ipc::Answer::null();
                      }));
}

}  // namespace velmor::app

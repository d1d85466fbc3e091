// The processing section's commands through the real dispatcher: the guard while transcription is
// not set up, and the wrappers' own steps (the download task, the search thread) over a real
// Transcriber behind a stand-in port.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "app/commands.h"
#include "app/ports.h"
#include "ipc/testing/call.h"
#include "platform/fake/fake_desktop.h"
#include "queue/testing/journal_fixture.h"
#include "transcribe/mod.h"
#include "transcribe/processing.h"
#include "util/testing/log_lines.h"

namespace velmor::app {
namespace {

using ipc::testing::Outcome;

// Stands in for the transcription set-up: the Transcriber, and a download that waits until the
// test lets it end.
class StandInPort final : public TranscriptionPort {
 public:
  explicit StandInPort(std::shared_ptr<transcribe::Transcriber> transcriber)
      : transcriber_(std::move(transcriber)) {}
  void stop_work() override { transcriber_->stop_work(); }
  std::shared_ptr<transcribe::Transcriber> transcriber() override { return transcriber_; }
  void download_model() override {
    started.count_down();
    release.wait();
  }
  std::latch started{1};
  std::latch release{1};

 private:
  std::shared_ptr<transcribe::Transcriber> transcriber_;
};

constexpr const char* kEight[][2] = {
    {"get_processing_view", "{}"},
    {"choose_processing", R"({"choice":"device"})"},
    {"look_for_models", R"({"everywhere":true})"},
    {"use_found_model", R"({"path":"/m/x.bin"})"},
    {"pick_english_model", R"({"path":null})"},
    {"remove_model", "{}"},
    {"cancel_model_search", "{}"},
    {"cancel_model_download", "{}"},
};

class ProcessingCommands : public ::testing::Test {
 protected:
  ~ProcessingCommands() override {
    if (port_) port_->release.count_down();
    (void)tasks_.shutdown(std::chrono::seconds(10));
  }

  Outcome call(std::string_view command, std::string args = "{}") {
    return ipc::testing::call_and_wait(*dispatcher_, desktop_,
                                       {"settings", std::string(command), std::move(args)})
        .value_or(Outcome{false, "not handled"});
  }

  // The task count once the commands' own tasks, which answer before they end, are gone.
  std::size_t running_after_answers(std::size_t expected) {
    for (int i = 0; i < 1000 && tasks_.running() != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return tasks_.running();
  }

  void register_transcriber(transcribe::TranscriberParts parts = {}) {
    parts.folder = dir_.path() / "transcribe";
    parts.facts.machine = {transcribe::kPlatformWindows, true, true, 16ull << 30};
    parts.facts.official = transcribe::model::official_download(parts.folder);
    port_ = std::make_shared<StandInPort>(std::make_shared<transcribe::Transcriber>(std::move(parts)));
    desktop_.state().put<TranscriptionPort>(port_);
  }

  queue::testing::TempDir dir_;
  TaskThreads tasks_{"processing-test"};
  platform::fake::FakeDesktop desktop_{{}};
  std::unique_ptr<ipc::Dispatcher> dispatcher_ = make_dispatcher(tasks_);
  std::shared_ptr<StandInPort> port_;
};

TEST_F(ProcessingCommands, AllEightAnswerUnavailableAndStartNothingWithoutTranscription) {
  for (const auto& [name, args] : kEight) {
    EXPECT_EQ(call(name, args), (Outcome{false, "\"transcription_unavailable\""})) << name;
  }
  EXPECT_TRUE(desktop_.events().empty());
  EXPECT_EQ(running_after_answers(0), 0u);
}

TEST_F(ProcessingCommands, DeviceAnswersBeforeTheDownloadItStartsHasBegun) {
  register_transcriber();
  const Outcome answer = call("choose_processing", R"({"choice":"device"})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_NE(answer.json.find(R"("choice":"device")"), std::string::npos) << answer.json;
  EXPECT_NE(answer.json.find(R"("modelPresent":false)"), std::string::npos) << answer.json;
  // The task runs on after the answer and is still held by the test here (the fixture lets it
  // end); the command's own task may still be on its way out.
  port_->started.wait();
  EXPECT_EQ(running_after_answers(1), 1u);
}

TEST_F(ProcessingCommands, TheArgumentReaderRefusesOtherChoices) {
  register_transcriber();
  for (const char* choice : {"Device", "cloud"}) {
    const Outcome answer = call("choose_processing", std::string(R"({"choice":")") + choice + "\"}");
    EXPECT_FALSE(answer.ok) << choice;
    EXPECT_EQ(answer.json.find("transcription_unavailable"), std::string::npos) << answer.json;
  }
  EXPECT_EQ(call("get_processing_view").json.find(R"("choice":"server")"), 1u);
}

TEST_F(ProcessingCommands, ASearchThreadThatCannotStartIsLoggedAndTheViewStillAnswers) {
  transcribe::TranscriberParts parts;
  parts.start_search_thread = [](std::function<void(std::stop_token)>) -> Result<NamedThread, std::string> {
    return unexpected(std::string("Resource temporarily unavailable"));
  };
  register_transcriber(std::move(parts));
  velmor::testing::LogLines logs;
  const Outcome answer = call("look_for_models", R"({"everywhere":false})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_NE(answer.json.find(R"("search":{"kind":"done","everywhere":false,"usable":[],"unusable":[],)"
                             R"("denied":[],"stopped":true})"),
            std::string::npos)
      << answer.json;
  EXPECT_EQ(logs.lines("velmor_desktop_lib::ipc"),
            std::vector<std::string>{"the model search could not start: Resource temporarily unavailable"});
}

TEST_F(ProcessingCommands, EveryChangeSendsTheViewToTheSettingsWindowAlone) {
  register_transcriber();
  auto transcriber = port_->transcriber();
  transcriber->set_listener(processing_events(desktop_, *transcriber));
  transcriber->settings_applied(true, {formats::Language::ar});
  const auto events = desktop_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "settings");
  EXPECT_EQ(events[0].event, "processing");
  EXPECT_EQ(events[0].payload.rfind(R"({"choice":"server","state":{"kind":"available"})", 0), 0u)
      << events[0].payload;
  transcriber->set_listener(nullptr);
}

// The quick search of an empty computer ends while its answer ("looking") is still on the way to
// the page: its "done" must not overtake that answer, and the page's last view says done.
TEST_F(ProcessingCommands, AQuickSearchThatEndsAtOnceLeavesThePageWithItsEnd) {
  register_transcriber();
  auto transcriber = port_->transcriber();
  transcriber->set_listener(processing_events(desktop_, *transcriber));
  const auto says_done = [](const std::string& view) {
    return view.find(R"("search":{"kind":"done")") != std::string::npos;
  };
  const auto done_events = [&] {
    const auto events = desktop_.events();
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return says_done(e.payload); });
  };
  // What the page receives, in order: events as the desktop records them, the answer in between.
  struct Delivered {
    std::size_t events_before = 0;
    std::string json;
    bool overtaken = false;
  };
  auto delivered = std::make_shared<std::promise<Delivered>>();
  auto answer = delivered->get_future();
  {
    platform::Responder responder([&, delivered](bool, std::string json) {
      // The answer is being handed on; meanwhile the search ends, and its "done" waits.
      for (int i = 0;
           i < 1000 &&
           !says_done(transcribe::write_processing_view(transcribe::processing_view(*transcriber)));
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      bool overtaken = false;
      for (int i = 0; i < 100 && !overtaken; ++i) {
        overtaken = done_events() > 0;
        if (!overtaken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      delivered->set_value({desktop_.events().size(), std::move(json), overtaken});
    });
    ASSERT_TRUE(
        dispatcher_->invoke(desktop_, {"settings", "look_for_models", R"({"everywhere":false})"}, responder));
  }
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Delivered got = answer.get();
  // On a slow machine the search can end before the answer is built: the answer then says done
  // itself, and its event going out first is the order they were built in.
  if (!says_done(got.json)) {
    EXPECT_FALSE(got.overtaken) << "the search's end went out before the answer built ahead of it";
  }
  for (int i = 0; i < 3000 && done_events() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(done_events(), 0) << "the search never ended";
  const auto events = desktop_.events();
  ASSERT_GT(events.size(), got.events_before) << "the answer came last: " << got.json;
  EXPECT_TRUE(says_done(events.back().payload)) << events.back().payload;
  transcriber->set_listener(nullptr);
}

TEST_F(ProcessingCommands, RefusalsAnswerTheirCodes) {
  register_transcriber();
  EXPECT_EQ(call("use_found_model", R"({"path":"/m/x.bin"})"), (Outcome{false, "\"not_found\""}));
  EXPECT_EQ(call("pick_english_model", R"({"path":"/m/x.bin"})"), (Outcome{false, "\"not_found\""}));
  EXPECT_EQ(call("cancel_model_search"), (Outcome{true, "null"}));
  EXPECT_EQ(call("cancel_model_download"), (Outcome{true, "null"}));
}

}  // namespace
}  // namespace velmor::app

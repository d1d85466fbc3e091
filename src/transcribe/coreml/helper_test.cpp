// The Core ML helper and its engine against the stand-in helper program, which speaks the protocol
// over pocketsphinx and misbehaves on request (VELMOR_TEST_SPEECH_MODE). Every test checks by pid
// that no helper is left; the time-outs are shortened so that no test waits long.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "transcribe/coreml/helper.h"
#include "transcribe/coreml/helper_engine.h"
#include "transcribe/testing/fixture.h"
#include "transcribe/testing/speech_stand_in.h"

namespace velmor::transcribe::coreml {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

using testing::kGoOn;
using testing::kStandIn;
using testing::Mode;

bool process_gone(pid_t pid) {
  // A helper is always reaped by its stop; a zombie would still answer here.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

HelperTimeouts quick() {
  HelperTimeouts timeouts;
  timeouts.load = 20s;  // pocketsphinx loads in about a second
  timeouts.answer = 20s;
  timeouts.slice = 20ms;
  return timeouts;
}

struct HelperFixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path work = dir.path() / "transcribe" / "coreml";

  HelperCommand command(CoreMlKind kind = CoreMlKind::whisperkit) {
    return {kStandIn, dir.path() / "model folder", std::nullopt, kind, work};
  }
  bool no_audio_left() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(work, ignored)) {
      if (entry.path().extension() == ".f32") return false;
    }
    return true;
  }
};

const StopCheck kStop = [] { return true; };

std::string text_of(const formats::Value& answer, std::string_view key) {
  const auto* member = answer.find(key);
  return member && member->is_string() ? member->as_string() : std::string("<none>");
}
std::uint64_t id_of(const formats::Value& answer) { return answer.find("id")->as_number().u; }

TEST(HelperCommandLine, NamesTheEngineTheModelAndTheTokenizerWhenThereIsOne) {
  HelperCommand command{"/opt/helper", "/models/large v3", std::nullopt, CoreMlKind::fluidaudio, "/w"};
  EXPECT_EQ(helper_arguments(command),
            (std::vector<std::string>{"serve", "--engine", "fluidaudio", "--model", "/models/large v3"}));
  command.kind = CoreMlKind::whisperkit;
  command.tokenizer = "/models/tok";
  command.model = std::string("/models/bad\xff name");
  EXPECT_EQ(helper_arguments(command),
            (std::vector<std::string>{"serve", "--engine", "whisperkit", "--model",
                                      "/models/bad\xEF\xBF\xBD name", "--tokenizer", "/models/tok"}));
  EXPECT_EQ(engine_name(CoreMlKind::whisper_cpp), "whisper.cpp");
}

TEST(HelperCommandLine, AllowsTheFixedWaitAndThreeSecondsPerSecondOfAudio) {
  const HelperTimeouts defaults;
  EXPECT_EQ(defaults.load, 900s);
  EXPECT_EQ(answer_allowance(defaults, 0), 120s);
  EXPECT_EQ(answer_allowance(defaults, 9'600'000), 120s + 1800s);
  EXPECT_EQ(answer_allowance(defaults, 16'000), 123s);
}

TEST_F(HelperFixture, SendsOneRequestLineWithTheAudioAsAFileAndCountsIdsOn) {
  Mode mode("echo");
  HelperLink link(command(), quick());
  const std::vector<float> samples(1600, 0.25f);
  struct Case {
    std::string_view op;
    EngineLanguage language;
    std::string asked;
  };
  std::uint64_t want_id = 1;
  for (const auto& row :
       {Case{"transcribe", EngineLanguage::en, "en"}, Case{"detect", EngineLanguage::automatic, "<none>"},
        Case{"transcribe", EngineLanguage::ar, "ar"}}) {
    auto answer = link.request(row.op, samples, row.language, kGoOn);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(id_of(*answer), want_id++);
    EXPECT_EQ(text_of(*answer, "op"), row.op);
    EXPECT_EQ(text_of(*answer, "asked"), row.asked) << row.op;
    EXPECT_EQ(answer->find("audio_bytes")->as_number().u, samples.size() * 4);
    EXPECT_EQ(text_of(*answer, "audio"),
              (work / (std::to_string(::getpid()) + "-" + std::to_string(want_id - 1) + ".f32")).string());
    EXPECT_EQ(text_of(*answer, "offline"), "1");
    EXPECT_TRUE(no_audio_left());
  }
  const auto pid = link.helper_pid();
  ASSERT_TRUE(pid);
  link.release();
  EXPECT_TRUE(process_gone(*pid));
}

TEST_F(HelperFixture, ARequestWithoutSamplesHandsOverAnEmptyFile) {
  Mode mode("echo");
  HelperLink link(command(), quick());
  auto answer = link.request("transcribe", {}, EngineLanguage::en, kGoOn);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->find("audio_bytes")->as_number().u, 0u);
  EXPECT_TRUE(no_audio_left());
}

TEST_F(HelperFixture, AFailedStartIsRememberedAndRepeatedWithoutANewProcess) {
  struct Case {
    const char* mode;
    std::string message;
  };
  for (const auto& row : {
           Case{"load_error", "model_broken: the model files are damaged"},
           Case{"load_error_bare", R"(model_broken: {"error":"model_broken"})"},
           Case{"not_json", "unreadable: loading the model, please wait"},
           Case{
               "stderr_flood",
               "the Core ML helper stopped while loading: stderr line 11 | stderr line 12 | stderr line 13 | "
               "stderr line 14 | stderr line 15 | stderr line 16 | stderr line 17 | stderr line 18 | "
               "stderr line 19 | stderr line 20 | stderr line 21 | stderr line 22 | stderr line 23 | "
               "stderr line 24 | stderr line 25 | stderr line 26 | stderr line 27 | stderr line 28 | "
               "stderr line 29 | stderr line 30"},
       }) {
    Mode mode(row.mode);
    HelperLink link(command(), quick());
    auto first = link.request("transcribe", std::vector<float>(160, 0.f), EngineLanguage::en, kGoOn);
    ASSERT_FALSE(first) << row.mode;
    EXPECT_EQ(first.error(), EngineError::load(row.message)) << row.mode;
    EXPECT_FALSE(link.helper_pid()) << row.mode;
    // Even a caller that asks to stop gets the remembered failure, and nothing is started.
    ::setenv("VELMOR_TEST_SPEECH_MODE", "echo", 1);
    EXPECT_EQ(link.start(kStop).error(), EngineError::load(row.message)) << row.mode;
    EXPECT_EQ(link.request("detect", {}, EngineLanguage::automatic, kGoOn).error(),
              EngineError::load(row.message));
    EXPECT_FALSE(link.helper_pid()) << row.mode;
    EXPECT_TRUE(no_audio_left()) << row.mode;
  }
}

TEST_F(HelperFixture, AHelperThatSaysNothingFailsItsStartAfterTheLoadTimeOut) {
  Mode mode("silent");
  auto timeouts = quick();
  timeouts.load = 300ms;
  HelperLink link(command(), timeouts);
  EXPECT_EQ(link.start(kGoOn).error(), EngineError::load("the Core ML model did not load in time"));
  EXPECT_FALSE(link.helper_pid());
  EXPECT_EQ(link.start(kGoOn).error(), EngineError::load("the Core ML model did not load in time"));
}

TEST_F(HelperFixture, AStopWhileLoadingIsNotRemembered) {
  Mode mode("silent");
  std::atomic<int> asked{0};
  HelperLink link(command(), quick());
  // Go on for the start itself, then stop while the helper says nothing.
  auto result = link.start([&] { return ++asked > 3; });
  EXPECT_EQ(result.error(), EngineError::stopped());
  EXPECT_FALSE(link.helper_pid());
  EXPECT_EQ(link.start(kStop).error(), EngineError::stopped());
}

TEST_F(HelperFixture, StrayLinesAreSkippedAndAnErrorAnswerKeepsTheHelper) {
  {
    Mode mode("stray");
    HelperLink link(command(), quick());
    auto answer = link.request("transcribe", std::vector<float>(16, 0.f), EngineLanguage::en, kGoOn);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(id_of(*answer), 1u);
  }
  Mode mode("answer_error");
  HelperLink link(command(), quick());
  EXPECT_EQ(link.request("transcribe", {}, EngineLanguage::en, kGoOn).error(),
            EngineError::pass("bad_audio: "));
  const auto pid = link.helper_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(link.request("detect", {}, EngineLanguage::automatic, kGoOn).error(),
            EngineError::pass("bad_audio: "));
  EXPECT_EQ(link.helper_pid(), pid);
  EXPECT_TRUE(no_audio_left());
  link.release();
  EXPECT_TRUE(process_gone(*pid));
}

TEST_F(HelperFixture, LinesForOtherRequestsDoNotMoveTheDeadline) {
  Mode mode("chatter");
  auto timeouts = quick();
  timeouts.answer = 400ms;
  HelperLink link(command(), timeouts);
  ASSERT_TRUE(link.start(kGoOn));
  const auto pid = link.helper_pid();
  EXPECT_EQ(link.request("transcribe", {}, EngineLanguage::en, kGoOn).error(),
            EngineError::pass("the Core ML helper did not answer in time"));
  EXPECT_FALSE(link.helper_pid());
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_TRUE(no_audio_left());
}

TEST_F(HelperFixture, AFailedRequestStopsTheHelper) {
  struct Case {
    const char* mode;
    EngineError error;
  };
  for (const auto& row : {
           Case{"die", EngineError::pass("the Core ML helper stopped: the helper broke down on request 1")},
           Case{"garbage_answer",
                EngineError::pass("the Core ML helper answered what is not JSON: segments follow: " +
                                  std::string(183, 'x'))},
       }) {
    Mode mode(row.mode);
    HelperLink link(command(), quick());
    ASSERT_TRUE(link.start(kGoOn)) << row.mode;
    const auto pid = link.helper_pid();
    EXPECT_EQ(link.request("transcribe", std::vector<float>(32, 0.f), EngineLanguage::en, kGoOn).error(),
              row.error)
        << row.mode;
    EXPECT_FALSE(link.helper_pid()) << row.mode;
    EXPECT_TRUE(process_gone(*pid)) << row.mode;
    EXPECT_TRUE(no_audio_left()) << row.mode;
  }
}

TEST_F(HelperFixture, AStopWhileWaitingForTheAnswerStopsTheHelper) {
  Mode mode("hang");
  HelperLink link(command(), quick());
  ASSERT_TRUE(link.start(kGoOn));
  const auto pid = link.helper_pid();
  std::atomic<int> asked{0};
  EXPECT_EQ(link.request("transcribe", {}, EngineLanguage::en, [&] { return ++asked > 5; }).error(),
            EngineError::stopped());
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_TRUE(no_audio_left());
}

TEST_F(HelperFixture, AHelperThatEndedBetweenRequestsIsNoticedAndThenReplaced) {
  Mode mode("answer_once");
  HelperLink link(command(), quick());
  auto first = link.request("detect", {}, EngineLanguage::automatic, kGoOn);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(id_of(*first), 1u);
  const auto first_pid = link.helper_pid();
  // The stand-in ends once it reads the next request.
  EXPECT_EQ(link.request("detect", {}, EngineLanguage::automatic, kGoOn).error(),
            EngineError::pass("the Core ML helper stopped: "));
  EXPECT_TRUE(process_gone(*first_pid));
  auto third = link.request("detect", {}, EngineLanguage::automatic, kGoOn);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(id_of(*third), 3u);
  EXPECT_NE(link.helper_pid(), first_pid);
  EXPECT_TRUE(no_audio_left());
}

TEST_F(HelperFixture, AProgramThatCannotStartFailsWithTheSystemsText) {
  HelperCommand missing = command();
  missing.program = dir.path() / "no-such-helper";
  HelperLink link(missing, quick());
  EXPECT_EQ(link.start(kGoOn).error(),
            EngineError::load("the Core ML helper could not start: No such file or directory"));
}

TEST_F(HelperFixture, AnAudioFileThatCannotBeWrittenKeepsTheHelper) {
  Mode mode("echo");
  HelperLink link(command(), quick());
  ASSERT_TRUE(link.start(kGoOn));
  const auto pid = link.helper_pid();
  // The work folder's place is taken by a file.
  std::filesystem::create_directories(work.parent_path());
  std::ofstream(work) << "in the way";
  auto result = link.request("transcribe", {}, EngineLanguage::en, kGoOn);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, EngineError::Pass);
  EXPECT_TRUE(result.error().text.starts_with("the audio could not be written: ")) << result.error().text;
  EXPECT_EQ(link.helper_pid(), pid);
}

TEST_F(HelperFixture, AHandOverFileIsNeverWrittenThroughALink) {
  Mode mode("echo");
  HelperLink link(command(), quick());
  ASSERT_TRUE(link.start(kGoOn));
  // Whoever could write to the work folder plants the next hand-over name as a link.
  const auto target = dir.path() / "precious";
  std::ofstream(target) << "keep me";
  std::filesystem::create_directories(work);
  std::filesystem::create_symlink(target, work / (std::to_string(::getpid()) + "-1.f32"));
  auto result = link.request("transcribe", std::vector<float>(16, 1.f), EngineLanguage::en, kGoOn);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("the audio could not be written: ")) << result.error().text;
  EXPECT_EQ(testing::contents(target), "keep me");
  EXPECT_TRUE(link.helper_pid());
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::symlink_status(work / (std::to_string(::getpid()) + "-1.f32"))));
}

// Run as its own process by the next test: starts a helper, reports its pid, and waits to be killed.
TEST(HelperHolder, DISABLED_StartsAHelperAndWaits) {
  const char* report = std::getenv("VELMOR_HELPER_HOLDER");
  if (!report) GTEST_SKIP() << "only run by AHelperEndsWithAKilledProgram";
  Mode mode("silent");
  HelperLink link({kStandIn, "/model", std::nullopt, CoreMlKind::whisperkit, "/nonexistent"}, quick());
  std::thread loader([&] { (void)link.start(kGoOn); });
  // The helper runs once its pid shows among the children of one of our threads.
  for (pid_t pid = 0; pid == 0; std::this_thread::sleep_for(10ms)) {
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
      std::ifstream(task.path() / "children") >> pid;
      if (pid != 0) break;
    }
    if (pid != 0) std::ofstream(report) << pid;
  }
  loader.join();
}

TEST(HelperHolderTest, AHelperEndsWithAKilledProgram) {
  TempDir dir;
  const auto report = dir.path() / "pid";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto holder = ChildProcess::start(
      {"/proc/self/exe",
       {"--gtest_also_run_disabled_tests", "--gtest_filter=HelperHolder.DISABLED_StartsAHelperAndWaits"},
       {{"VELMOR_HELPER_HOLDER", report.string()}}});
  ASSERT_TRUE(holder) << holder.error();
  pid_t helper = 0;
  for (int i = 0; i < 2000 && helper == 0; ++i) {
    std::ifstream(report) >> helper;
    if (helper == 0) std::this_thread::sleep_for(10ms);
  }
  holder->kill_and_wait();
  ASSERT_GT(helper, 0);
  bool reaped = false;
  for (int i = 0; i < 2000 && !reaped; ++i) {
    reaped = ::waitpid(helper, nullptr, WNOHANG) == helper;
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  if (!reaped) ::kill(helper, SIGKILL), ::waitpid(helper, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(reaped) << "the helper outlived the program that started it";
}

}  // namespace
}  // namespace velmor::transcribe::coreml

// Scenario: call detection on the real desktop stack.
// Starts, through the scenario harness, Xvfb (with openbox in one test, bare in the other) and
// PulseAudio with "virtual_mic" as the default source, HOME, XDG_* and PULSE_* in a temporary
// folder; then the stand-in meeting app "zoom", which records from the default source and maps a
// window titled "Zoom Meeting". The real detection thread reads PulseAudio, /proc and X11 and
// feeds the real `runtime::apply_detection` of a runtime over a recording controller core. The
// poll clock moves 2000 ms per poll, so the 15 s end of a call takes a few real polls. Everything
// started is stopped by its pid by the harness (the fixture by this test), and the folder removed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "app/detection.h"
#include "detect/detect.h"
#include "platform/linux/proc_processes.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/x11_windows.h"
#include "runtime/handle.h"
#include "runtime/loop.h"
#include "runtime/testing/idle_core.h"
#include "tests/e2e/lib/harness.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
namespace ev = session::event;

// Each reading is one poll interval later than the one before.
class PollClock final : public Clock {
 public:
  std::uint64_t mono_ms() const override { return next_ms_.fetch_add(2000); }
  UtcTime now() const override { return UtcTime{}; }

 private:
  mutable std::atomic<std::uint64_t> next_ms_{10'000};
};

// A controller core that only writes down the call starts and ends it is fed.
class RecordingCore final : public runtime::testing::IdleCore {
 public:
  struct Seen {
    std::mutex mutex;
    std::vector<session::SessionEvent> events;
    std::vector<session::SessionEvent> copy() {
      std::lock_guard lock(mutex);
      return events;
    }
  };
  explicit RecordingCore(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void feed(const session::SessionEvent& event) override {
    if (!std::holds_alternative<ev::CallStarted>(event) && !std::holds_alternative<ev::CallEnded>(event))
      return;
    std::lock_guard lock(seen_->mutex);
    seen_->events.push_back(event);
  }

 private:
  std::shared_ptr<Seen> seen_;
};

struct Runtime {
  std::shared_ptr<RecordingCore::Seen> seen = std::make_shared<RecordingCore::Seen>();
  std::shared_ptr<runtime::RuntimeHandle> handle;
  Runtime() {
    runtime::RuntimeInputs in;
    in.clock = SystemClock::shared();
    in.detector = app::make_call_detector(formats::Platform::windows);
    handle = runtime::start_controller_with(std::move(in), std::make_unique<RecordingCore>(seen));
  }
  // Everything sent to the controller so far has reached the core.
  std::vector<session::SessionEvent> events() {
    EXPECT_TRUE(runtime::ask_with_reply(*handle, std::chrono::steady_clock::now() + 3s));
    return seen->copy();
  }
};

class DetectOnDesktop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    e2e::ScenarioOptions options;
    options.display = true;
    options.window_manager = GetParam();
    options.pulse = true;
    scenario_ = std::make_unique<e2e::Scenario>(options);
    ASSERT_TRUE(scenario_->ok()) << scenario_->failure();
    audio_ = std::make_shared<platform::PulseAudio>();
    zoom_ = e2e::spawn({VELMOR_E2E_ZOOM}).pid;
    ASSERT_GT(zoom_, 0);
    // Until the app records and shows its window there is nothing to detect.
    platform::X11WindowList windows;
    const auto pid = static_cast<std::uint32_t>(zoom_);
    ASSERT_TRUE(e2e::eventually(
        [&] {
          const auto scan = audio_->audio_sessions(platform::Flow::capture);
          const bool recording = std::any_of(scan.sessions.begin(), scan.sessions.end(),
                                             [&](const auto& s) { return s.pid == pid && s.active; });
          return recording &&
                 windows.top_windows({pid}) == std::vector<platform::TopWindow>{{pid, "Zoom Meeting"}};
        },
        15s))
        << "the stand-in meeting app did not record and show its window";
  }
  void TearDown() override {
    if (zoom_ > 0) e2e::stop(zoom_);
    audio_.reset();
    scenario_.reset();
  }
  void end_zoom() {
    e2e::stop(zoom_);
    zoom_ = -1;
  }

  std::unique_ptr<e2e::Scenario> scenario_;
  std::shared_ptr<platform::PulseAudio> audio_;
  pid_t zoom_ = -1;
};

TEST_P(DetectOnDesktop, AMeetingAppOnTheMicrophoneStartsAndEndsACall) {
  Runtime rt;
  auto reports = std::make_shared<detect::ReportChannel>(detect::kReportSlots);
  auto poll =
      detect::start(std::make_shared<PollClock>(), app::system_desktop_sources(audio_), reports, 250ms);
  ASSERT_TRUE(poll);

  // The first report sees the app; the call starts with the second.
  auto first = reports->recv_for(10s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->complete);
  ASSERT_EQ(first->observations.size(), 1u);
  const auto& seen = first->observations[0];
  EXPECT_EQ(seen.exe, "zoom");
  EXPECT_EQ(seen.titles, std::vector<std::string>{"Zoom Meeting"});
  EXPECT_EQ(seen.pid, static_cast<std::uint32_t>(zoom_));
  runtime::apply_detection(*rt.handle, std::move(*first));
  EXPECT_TRUE(rt.events().empty());

  auto second = reports->recv_for(10s);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->observations.size(), 1u);
  std::uint64_t last_seen_ms = second->at_ms;
  runtime::apply_detection(*rt.handle, std::move(*second));
  auto events = rt.events();
  ASSERT_EQ(events.size(), 1u);
  const auto* started = std::get_if<ev::CallStarted>(&events[0]);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->call.app_id, "zoom");
  EXPECT_EQ(started->call.app, formats::CallApp::zoom);
  EXPECT_EQ(started->call.app_label, "Zoom");
  EXPECT_EQ(started->call.window_title, "Zoom Meeting");
  EXPECT_EQ(started->call.surface, formats::Surface::desktop);

  // The app goes; the call ends once 15000 ms of polls have not seen it.
  end_zoom();
  std::vector<std::uint64_t> unseen_polls;
  while (rt.events().size() < 2) {
    auto report = reports->recv_for(10s);
    ASSERT_TRUE(report) << "no end after " << unseen_polls.size() << " polls without the app";
    ASSERT_TRUE(report->complete);
    if (report->observations.empty()) {
      unseen_polls.push_back(report->at_ms);
    } else {
      last_seen_ms = report->at_ms;
    }
    runtime::apply_detection(*rt.handle, std::move(*report));
    ASSERT_LT(unseen_polls.size(), 20u);
  }
  ASSERT_FALSE(unseen_polls.empty());
  EXPECT_GE(unseen_polls.back() - last_seen_ms, 15000u);
  events = rt.events();
  const auto* ended = std::get_if<ev::CallEnded>(&events[1]);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->key, "zoom");
  EXPECT_EQ(ended->last_seen_ms, last_seen_ms);
  EXPECT_FALSE(ended->moved);
  EXPECT_TRUE(poll->stop());
}

// The program's own start function: poll thread and receiver over the system's desktop.
TEST_P(DetectOnDesktop, TheProgramsDetectionSeesTheCall) {
  Runtime rt;
  auto detection = app::start_call_detection(rt.handle, std::make_shared<PollClock>(),
                                             app::system_desktop_sources(audio_), 100ms);
  ASSERT_TRUE(detection);
  EXPECT_TRUE(detection->polling());
  ASSERT_TRUE(e2e::eventually([&] { return !rt.events().empty(); }, 10s));
  const auto events = rt.events();
  const auto* started = std::get_if<ev::CallStarted>(&events[0]);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->call.app, formats::CallApp::zoom);
  EXPECT_EQ(started->call.window_title, "Zoom Meeting");
  end_zoom();
  ASSERT_TRUE(e2e::eventually([&] { return rt.events().size() >= 2; }, 10s));
  EXPECT_TRUE(std::holds_alternative<ev::CallEnded>(rt.events()[1]));
  detection.reset();
}

INSTANTIATE_TEST_SUITE_P(WindowManager, DetectOnDesktop, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openbox" : "bare_xvfb"; });

}  // namespace
}  // namespace velmor

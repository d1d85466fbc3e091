#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "runtime/handle.h"
#include "runtime/loop.h"
#include "runtime/temp_dir_for_tests.h"
#include "util/log.h"
#include "util/testing/log_lines.h"

namespace velmor::runtime {
namespace {
using namespace std::chrono_literals;
namespace ev = session::event;

session::CallMatch call(std::string key) {
  session::CallMatch m;
  m.app_id = std::move(key);
  m.app = formats::CallApp::zoom;
  m.app_label = "Zoom";
  return m;
}

// A session controller that writes down what it is asked, can be made to throw or to block.
class FakeCore final : public ControllerCore {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::vector<session::machine::RecordPolicyInputs> policies;
    std::vector<RecordingContext> contexts;
    std::optional<session::machine::RecordingStatus> recording;
    std::vector<session::controller::ControllerNotice> notices;
    int ticks = 0;
    bool throw_on_feed = false;
    bool block_feed = false;
    bool halted = false;

    std::vector<std::string> take() {
      std::lock_guard lock(mutex);
      return std::exchange(calls, {});
    }
    void release() {
      {
        std::lock_guard lock(mutex);
        block_feed = false;
      }
      cv.notify_all();
    }
  };

  explicit FakeCore(std::shared_ptr<State> state) : s_(std::move(state)) {}

  void feed(const session::SessionEvent& event) override {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait(lock, [&] { return !s_->block_feed; });
    if (s_->throw_on_feed) throw std::runtime_error("boom");
    std::string text = session::name_of(event);
    if (const auto* started = std::get_if<ev::CallStarted>(&event)) {
      text += ":" + started->call.app_id;
      if (started->call.pid) text += "@" + std::to_string(started->call.pid);
    }
    if (const auto* control = std::get_if<ev::Control>(&event)) {
      if (control->kind == session::ControlKind::Stop) s_->recording.reset();
    }
    if (std::holds_alternative<ev::RecordNow>(event)) {
      s_->recording = session::machine::RecordingStatus{};
      s_->recording->local_id = "m1";
    }
    s_->calls.push_back(text);
  }
  void set_mic_device(std::optional<std::string>) override { note("SetMicDevice"); }
  void set_recording_context(const RecordingContext& context) override {
    std::lock_guard lock(s_->mutex);
    s_->contexts.push_back(context);
    s_->calls.push_back("SetRecordingContext");
  }
  void discard_by_id(const std::string& id) override { note("DiscardMeeting:" + id); }
  void apply_record_policy(const session::machine::RecordPolicyInputs& policy) override {
    std::lock_guard lock(s_->mutex);
    s_->policies.push_back(policy);
  }
  void recover_journal() override { note("RecoverJournal"); }
  void tick() override {
    std::lock_guard lock(s_->mutex);
    ++s_->ticks;
  }
  void halt() override {
    std::lock_guard lock(s_->mutex);
    s_->halted = true;
  }
  std::optional<session::machine::RecordingStatus> status() override {
    std::lock_guard lock(s_->mutex);
    return s_->recording;
  }
  bool meeting_pending() override { return false; }
  std::optional<session::CallMatch> asked_call() override { return std::nullopt; }
  std::vector<session::controller::ControllerNotice> take_notices() override {
    std::lock_guard lock(s_->mutex);
    return std::exchange(s_->notices, {});
  }
  bool mic_on_fallback() override { return false; }

 private:
  void note(std::string text) {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back(std::move(text));
  }
  std::shared_ptr<State> s_;
};

// The loop driven pass by pass on the test's thread, with a manual clock.
struct LoopFixture {
  std::shared_ptr<FakeCore::State> state = std::make_shared<FakeCore::State>();
  std::shared_ptr<CommandChannel> commands = std::make_shared<CommandChannel>();
  std::shared_ptr<LoopShared> shared = std::make_shared<LoopShared>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000);
  bool installing = false;
  ControllerLoop loop;

  LoopFixture()
      : loop(std::make_unique<FakeCore>(state), commands, shared, clock, LoopProbes{},
             LoopTiming{std::chrono::milliseconds(0), 250, 5'000}) {
    shared->recent = std::make_shared<RecentState>(clock);
  }
  void send(ControllerCommand command) {
    commands->try_send(std::move(command));
    loop.pass();
  }
  void event(session::SessionEvent e) { send(command::Event{std::move(e)}); }
  void hold_while_installing() {
    send(command::HoldStarts{std::make_unique<std::function<bool()>>([this] { return installing; })});
  }
  void context() { send(command::SetRecordingContext{std::make_unique<RecordingContext>()}); }
};

TEST(ControllerLoop, HeldStartsReleaseInArrivalOrderAndACallEndCancelsItsStart) {
  LoopFixture f;
  f.context();
  f.hold_while_installing();
  f.state->take();
  f.installing = true;
  f.event(ev::CallStarted{call("a")});
  f.event(ev::AskAnswered{false});  // never held
  f.event(ev::RecordNow{});
  f.event(ev::CallStarted{call("b")});
  f.event(ev::AskAnswered{true});
  f.event(ev::CallEnded{"a", 0, false});  // not a start: passes, and drops the held start of "a"
  EXPECT_EQ(f.state->take(), (std::vector<std::string>{"AskAnswered", "CallEnded"}));
  EXPECT_EQ(f.shared->held_starts.load(), 3u);
  f.installing = false;
  f.loop.pass();
  EXPECT_EQ(f.state->take(), (std::vector<std::string>{"RecordNow", "CallStarted:b", "AskAnswered"}));
  EXPECT_EQ(f.shared->held_starts.load(), 0u);
}

TEST(ControllerLoop, AHeldStartOfAMovedCallStartsOnItsNewProcess) {
  LoopFixture f;
  f.context();
  f.hold_while_installing();
  f.state->take();
  f.installing = true;
  auto first = call("a");
  first.pid = 100;
  f.event(ev::CallStarted{first});
  auto moved = first;
  moved.pid = 200;
  f.event(ev::CallMoved{moved});  // passes, and moves the held start along
  auto other = call("b");
  other.pid = 300;
  f.event(ev::CallMoved{other});
  EXPECT_EQ(f.state->take(), (std::vector<std::string>{"CallMoved", "CallMoved"}));
  f.installing = false;
  f.loop.pass();
  EXPECT_EQ(f.state->take(), std::vector<std::string>{"CallStarted:a@200"});
}

TEST(ControllerLoop, RecoveryDuringAnInstallRunsInItsPlaceAmongHeldStarts) {
  LoopFixture f;
  f.context();
  f.hold_while_installing();
  f.state->take();
  f.installing = true;
  f.event(ev::RecordNow{});
  f.send(command::RecoverJournal{});
  f.event(ev::CallStarted{call("a")});
  f.installing = false;
  f.loop.pass();
  EXPECT_EQ(f.state->take(), (std::vector<std::string>{"RecordNow", "RecoverJournal", "CallStarted:a"}));
}

TEST(ControllerLoop, RecoveryWaitsForTheFirstRecordingContextAndStartsWaitBehindIt) {
  LoopFixture f;
  f.send(command::RecoverJournal{});
  f.event(ev::CallStarted{call("a")});
  f.event(ev::CallEnded{"x", 0, false});
  EXPECT_EQ(f.state->take(), (std::vector<std::string>{"CallEnded"}));
  f.context();
  EXPECT_EQ(f.state->take(),
            (std::vector<std::string>{"SetRecordingContext", "RecoverJournal", "CallStarted:a"}));
  f.send(command::RecoverJournal{});
  EXPECT_EQ(f.state->take(), (std::vector<std::string>{"RecoverJournal"})) << "later recoveries run at once";
}

TEST(ControllerLoop, TicksByElapsedTimeAndTheTickCommandForcesTheDiskCheck) {
  int probes = 0;
  std::optional<std::uint64_t> free = 1'000;
  LoopFixture g;
  ControllerLoop loop(std::make_unique<FakeCore>(g.state), g.commands, g.shared, g.clock,
                      LoopProbes{[&] {
                                   ++probes;
                                   return free;
                                 },
                                 {},
                                 {}},
                      LoopTiming{0ms, 250, 5'000});
  for (int i = 0; i < 10; ++i) {
    g.commands->try_send(command::SetMicDevice{});
    g.clock->advance(100ms);
    loop.pass();
  }
  // Passes at +100 ms steps: ticks at +300, +600 and +900 ms.
  EXPECT_EQ(g.state->ticks, 3) << "one tick per 250 ms, however many commands";
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(g.shared->published().low_disk);
  g.commands->try_send(command::Tick{});
  loop.pass();
  EXPECT_EQ(g.state->ticks, 4);
  EXPECT_EQ(probes, 2) << "the Tick command checks the free space in the same pass";
  free.reset();
  g.clock->advance(5'000ms);
  loop.pass();
  EXPECT_FALSE(g.shared->published().low_disk) << "no answer is not low";
}

TEST(ControllerLoop, NoticesSetFlagsAndANewRecordingClearsThem) {
  LoopFixture f;
  using Tag = session::controller::ControllerNotice::Tag;
  {
    std::lock_guard lock(f.state->mutex);
    f.state->notices = {{Tag::StartFailed, ""}, {Tag::MuteUnknown, ""}};
  }
  f.loop.pass();
  auto published = f.shared->published();
  EXPECT_TRUE(published.recording_failed);
  EXPECT_TRUE(published.mute_unreadable);
  f.event(ev::RecordNow{});
  published = f.shared->published();
  EXPECT_TRUE(published.recording);
  EXPECT_FALSE(published.recording_failed);
  EXPECT_FALSE(published.mute_unreadable);
}

TEST(ControllerLoop, TheMuteWarningGoesWithTheAccountOfItsRecording) {
  LoopFixture f;
  using Tag = session::controller::ControllerNotice::Tag;
  auto context_of = [&](std::string user) {
    auto context = std::make_unique<RecordingContext>();
    context->user_id = std::move(user);
    f.send(command::SetRecordingContext{std::move(context)});
  };
  context_of("u1");
  {
    std::lock_guard lock(f.state->mutex);
    f.state->notices = {{Tag::MuteUnknown, ""}};
  }
  f.loop.pass();
  EXPECT_TRUE(f.shared->published().mute_unreadable);
  context_of("u1");
  EXPECT_TRUE(f.shared->published().mute_unreadable) << "the same account keeps it";
  context_of("");
  EXPECT_FALSE(f.shared->published().mute_unreadable) << "signed out";
  context_of("u1");
  EXPECT_FALSE(f.shared->published().mute_unreadable) << "signing in again does not bring it back";
}

TEST(ControllerLoop, AnExceptionPutsTheControllerInStoppedMode) {
  LoopFixture f;
  std::vector<std::string> errors;
  {
    velmor::testing::LogLines logs(log::Level::error);
    f.state->throw_on_feed = true;
    f.event(ev::RecordNow{});
    errors = logs.lines();
  }
  EXPECT_TRUE(f.loop.stopped());
  EXPECT_TRUE(f.state->halted);
  EXPECT_EQ(
      errors,
      (std::vector<std::string>{"the recording controller panicked: it is stopped until the app restarts"}));
  const auto published = f.shared->published();
  EXPECT_TRUE(published.controller_stopped);
  EXPECT_FALSE(published.recording);

  auto [gate, gate_answer] = reply_channel<GateAnswer>();
  f.send(command::UpdateGate{std::move(gate)});
  auto answer = gate_answer->try_recv();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->busy());
  auto [barrier, barrier_answer] = reply_channel<bool>();
  f.send(command::Barrier{std::move(barrier)});
  EXPECT_TRUE(barrier_answer->try_recv());
  f.state->take();
  f.state->throw_on_feed = false;
  f.event(ev::RecordNow{});
  EXPECT_TRUE(f.state->take().empty()) << "every other command is dropped";
}

class FakeDetector final : public CallDetector {
 public:
  std::optional<session::CallMatch> prompt;
  std::vector<std::string> declined;
  std::vector<std::vector<formats::ExtraApp>> settings;
  void apply_settings(const std::vector<formats::ExtraApp>& extra_apps) override {
    settings.push_back(extra_apps);
  }
  std::optional<session::CallMatch> take_prompt() override { return std::exchange(prompt, std::nullopt); }
  void decline(const session::CallMatch& call) override { declined.push_back(call.app_id); }
  std::vector<session::CallMatch> started_matches() override { return {}; }

  std::vector<formats::ExtraApp> extras;
  std::vector<formats::SeenApp> new_apps;
  std::vector<std::vector<formats::ExtraApp>> finder_extras;
  std::vector<session::SessionEvent> next_events;
  std::vector<detect::PollReport> stepped;
  std::vector<formats::ExtraApp> extra_apps() override { return extras; }
  std::vector<formats::SeenApp> find_new_apps(const std::vector<detect::WindowObservation>&,
                                              formats::Platform,
                                              const std::vector<formats::ExtraApp>& extra_apps) override {
    finder_extras.push_back(extra_apps);
    return new_apps;
  }
  std::vector<session::SessionEvent> step(detect::PollReport report) override {
    stepped.push_back(std::move(report));
    return std::exchange(next_events, {});
  }
};

class FakeUpdater final : public Updater {
 public:
  std::atomic<bool> busy{false};
  std::atomic<int> checks{0};
  std::mutex mutex;
  std::vector<UpdateTrigger> triggers;
  bool installing() override { return busy.load(); }
  void request_check(UpdateTrigger trigger) override {
    ++checks;
    std::lock_guard lock(mutex);
    triggers.push_back(trigger);
  }
};

TEST(RuntimeHandle, AnswerAskTakesThePromptAndRemembersADecline) {
  auto detector = std::make_shared<FakeDetector>();
  RuntimeInputs in;
  in.clock = SystemClock::shared();
  in.detector = detector;
  auto state = std::make_shared<FakeCore::State>();
  auto handle = start_controller_with(std::move(in), std::make_unique<FakeCore>(state));
  send_user_action(*handle, session::UserAction::answer_ask(false));
  EXPECT_TRUE(detector->declined.empty()) << "no prompt: nothing recorded";
  detector->prompt = call("a");
  send_user_action(*handle, session::UserAction::answer_ask(true));
  EXPECT_FALSE(detector->prompt) << "taken out";
  EXPECT_TRUE(detector->declined.empty());
  detector->prompt = call("b");
  send_user_action(*handle, session::UserAction::answer_ask(false));
  EXPECT_EQ(detector->declined, std::vector<std::string>{"b"});
  ASSERT_TRUE(ask_with_reply(*handle, std::chrono::steady_clock::now() + 3s));
  EXPECT_EQ(state->take(), (std::vector<std::string>{"AskAnswered", "AskAnswered", "AskAnswered"}));
  handle->settings_applied({});
  handle->settings_cleared();
  ASSERT_EQ(detector->settings.size(), 2u);
  EXPECT_TRUE(detector->settings[1].empty()) << "every known call app is switched back on";
}

TEST(RuntimeHandle, OutdatedSignInAsksTheUpdaterAtMostOncePerMinute) {
  auto clock = std::make_shared<ManualClock>(1'000);
  RuntimeInputs in;
  in.clock = clock;
  auto handle =
      start_controller_with(std::move(in), std::make_unique<FakeCore>(std::make_shared<FakeCore::State>()));
  auto updater = std::make_shared<FakeUpdater>();
  hold_starts_while(*handle, updater);
  const auto outdated = static_cast<std::uint8_t>(formats::AttentionCode::app_outdated);
  set_sign_in_status(*handle, outdated);
  set_sign_in_status(*handle, outdated);
  clock->advance(59'999ms);
  set_sign_in_status(*handle, outdated);
  EXPECT_EQ(updater->checks.load(), 1);
  clock->advance(1ms);
  set_sign_in_status(*handle, outdated);
  EXPECT_EQ(updater->checks.load(), 2);
  EXPECT_EQ(handle->sign_in_code(), outdated);
}

TEST(RuntimeHandle, OnlyTheServersOutdatedAnswerIsThrottled) {
  auto clock = std::make_shared<ManualClock>(1'000);
  RuntimeInputs in;
  in.clock = clock;
  in.app_version = "1.2.3";
  auto handle =
      start_controller_with(std::move(in), std::make_unique<FakeCore>(std::make_shared<FakeCore::State>()));
  auto updater = std::make_shared<FakeUpdater>();
  hold_starts_while(*handle, updater);
  set_sign_in_status(*handle, static_cast<std::uint8_t>(formats::AttentionCode::app_outdated));
  clock->advance(30'000ms);
  AppliedSettings settings;
  settings.min_app_version = "1.2.4";
  handle->settings_applied(settings);
  handle->update_link().notify_wake();
  std::lock_guard lock(updater->mutex);
  EXPECT_EQ(updater->triggers, (std::vector<UpdateTrigger>{UpdateTrigger::Runtime, UpdateTrigger::Outdated,
                                                           UpdateTrigger::Wake}));
}

TEST(RuntimeHandle, DetectionRemembersNewAppsAndSendsCallEventsInOrder) {
  auto detector = std::make_shared<FakeDetector>();
  auto state = std::make_shared<FakeCore::State>();
  RuntimeInputs in;
  in.clock = SystemClock::shared();
  in.detector = detector;
  auto handle = start_controller_with(std::move(in), std::make_unique<FakeCore>(state));
  const auto barrier = [&] { return ask_with_reply(*handle, std::chrono::steady_clock::now() + 3s); };
  const auto changed = [&] { return handle->changed().wait_for(std::stop_token{}, 0ms); };
  ASSERT_TRUE(barrier());
  state->take();
  changed();

  detect::PollReport report;
  report.complete = true;
  report.at_ms = 2'000;
  report.observations.push_back({"Recorder.exe", {"Call"}, 40, 40, false});
  detector->new_apps = {{"recorder", "Recorder"}};
  detector->next_events = {session::event::CallStarted{call("a")},
                           session::event::CallEnded{"b", 1'500, true}};
  apply_detection(*handle, report);
  ASSERT_TRUE(barrier());
  EXPECT_EQ(state->take(), (std::vector<std::string>{"CallStarted:a", "CallEnded"}));
  EXPECT_TRUE(detector->finder_extras.empty()) << "no seen-apps store yet: nothing is remembered";
  EXPECT_TRUE(changed());

  apply_detection(*handle, report);
  ASSERT_TRUE(barrier());
  EXPECT_TRUE(state->take().empty()) << "a poll where nothing changed sends nothing";
  EXPECT_FALSE(changed());

  testing::TempDir folder;
  auto store = std::make_shared<seen::SeenStore>(folder.file(), SystemClock::shared(),
                                                 std::vector<formats::SeenApp>{});
  set_seen_store(*handle, store);
  detector->extras = {formats::ExtraApp{formats::Platform::windows, "known:zoom", "Zoom", false}};
  apply_detection(*handle, report);
  ASSERT_EQ(detector->finder_extras.size(), 1u);
  EXPECT_EQ(detector->finder_extras[0], detector->extras) << "the finder is given the account's extra apps";
  EXPECT_EQ(store->apps(), detector->new_apps);
  EXPECT_TRUE(changed()) << "the seen apps grew";
  apply_detection(*handle, report);
  EXPECT_FALSE(changed()) << "already seen: the list did not grow";

  report.complete = false;
  detector->next_events = {session::event::CallEnded{"a", 1'900, false}};
  apply_detection(*handle, report);
  ASSERT_TRUE(barrier());
  EXPECT_EQ(detector->finder_extras.size(), 2u) << "an incomplete poll is not searched for new apps";
  EXPECT_EQ(detector->stepped.size(), 5u) << "but still given to the detector";
  EXPECT_FALSE(detector->stepped.back().complete);
  EXPECT_EQ(state->take(), std::vector<std::string>{"CallEnded"});
}

class QuietViews final : public QueueViews {
 public:
  queue::QueueCounts counts() override { return {}; }
  std::optional<queue::QueueHold> hold() override { return std::nullopt; }
  std::optional<queue::QueueHold> waiting_for_other_account() override { return std::nullopt; }
  std::vector<queue::PendingMeeting> pending_meetings(const std::string&) override { return {}; }
};

TEST(RuntimeHandle, AMinimumVersionAboveThisBuildAsksForAnUpdateAndIsShown) {
  auto clock = std::make_shared<ManualClock>(1'000);
  RuntimeInputs in;
  in.clock = clock;
  in.app_version = "1.2.3";
  in.queue_views = std::make_shared<QuietViews>();
  auto handle =
      start_controller_with(std::move(in), std::make_unique<FakeCore>(std::make_shared<FakeCore::State>()));
  const auto outdated_shown = [&] {
    const auto codes = build_status(*handle).attention;
    return std::find(codes.begin(), codes.end(), formats::AttentionCode::app_outdated) != codes.end();
  };
  AppliedSettings settings;
  settings.min_app_version = "1.2.4";
  handle->settings_applied(settings);  // no updater yet: only remembered
  EXPECT_TRUE(outdated_shown());
  auto updater = std::make_shared<FakeUpdater>();
  hold_starts_while(*handle, updater);
  EXPECT_EQ(updater->checks.load(), 1) << "the minimum known before the updater came";
  clock->advance(60'000ms);
  for (const char* minimum : {"1.2.3", "1.2.3-rc.1", "1.2.4-", "v9.0.0"}) {
    settings.min_app_version = minimum;
    handle->settings_applied(settings);
    EXPECT_FALSE(outdated_shown()) << minimum;
  }
  EXPECT_EQ(updater->checks.load(), 1) << "not below these minimums, or they do not read";
  settings.min_app_version = "1.10.0";
  handle->settings_applied(settings);
  EXPECT_EQ(updater->checks.load(), 2);
  EXPECT_TRUE(outdated_shown());
}

class CountingViews final : public QueueViews {
 public:
  std::atomic<int> reads{0};
  queue::QueueCounts counts() override {
    queue::QueueCounts c;
    c.pieces = static_cast<std::uint64_t>(++reads);
    return c;
  }
  std::optional<queue::QueueHold> hold() override { return queue::QueueHold::app_outdated("page"); }
  std::optional<queue::QueueHold> waiting_for_other_account() override { return std::nullopt; }
  std::vector<queue::PendingMeeting> pending_meetings(const std::string&) override { return {}; }
};

TEST(RuntimeHandle, BuildStatusGathersFromTheHandle) {
  auto clock = std::make_shared<ManualClock>(5'000, UtcTime{} + std::chrono::hours(1000));
  auto views = std::make_shared<CountingViews>();
  RuntimeInputs in;
  in.clock = clock;
  in.app_version = "1.2.3";
  in.queue_views = views;
  in.account_reader = [] {
    account::AccountInfo info;
    info.user_id = "u1";
    info.email = "dana@example.com";
    return std::optional(info);
  };
  in.signed_in = [] { return true; };
  in.status_check = [] { return false; };
  auto handle =
      start_controller_with(std::move(in), std::make_unique<FakeCore>(std::make_shared<FakeCore::State>()));
  set_sign_in_status(*handle, static_cast<std::uint8_t>(formats::AttentionCode::workspace_inactive));
  handle->paused_until_changed(clock->now() - std::chrono::seconds(1));
  set_permission_codes(*handle, {formats::AttentionCode::mic_denied});

  auto first = build_status(*handle);
  EXPECT_EQ(handle->sign_in_code(), kNoSignInCode) << "a sign-in session exists again";
  EXPECT_EQ(first.attention, (std::vector<formats::AttentionCode>{formats::AttentionCode::mic_denied,
                                                                  formats::AttentionCode::app_outdated}));
  EXPECT_FALSE(first.auto_paused) << "a pause in the past counts as none";
  EXPECT_EQ(first.status.index(), 1u) << "ready";
  EXPECT_EQ(first.app_version, "1.2.3");
  clock->advance(999ms);
  EXPECT_EQ(build_status(*handle).queue, first.queue);
  clock->advance(1ms);
  EXPECT_NE(build_status(*handle).queue, first.queue);
  EXPECT_EQ(views->reads.load(), 2);
}

// A keychain that a refresh in the run cannot read is told although a sign-in session exists (that
// clears the resume's code); a server that does not answer is told as well, each while it lasts.
TEST(RuntimeHandle, AKeychainLockedDuringTheRunAndAnUnreachableServerAreTold) {
  auto clock = std::make_shared<ManualClock>(5'000);
  std::atomic<bool> locked{true}, unreachable{true};
  RuntimeInputs in;
  in.clock = clock;
  in.queue_views = std::make_shared<QuietViews>();
  in.account_reader = [] {
    account::AccountInfo info;
    info.user_id = "u1";
    return std::optional(info);
  };
  in.signed_in = [] { return true; };
  in.keychain_unreadable = [&] { return locked.load(); };
  in.server_unreachable = [&] { return unreachable.load(); };
  auto handle =
      start_controller_with(std::move(in), std::make_unique<FakeCore>(std::make_shared<FakeCore::State>()));
  using A = formats::AttentionCode;
  EXPECT_EQ(build_status(*handle).attention, (std::vector<A>{A::keychain_unreadable, A::server_unreachable}));
  locked = false;
  EXPECT_EQ(build_status(*handle).attention, (std::vector<A>{A::server_unreachable}));
  unreachable = false;
  EXPECT_EQ(build_status(*handle).attention, (std::vector<A>{}));
}

// ---- the real thread --------------------------------------------------------------------------

struct Runtime {
  std::shared_ptr<FakeCore::State> state = std::make_shared<FakeCore::State>();
  std::shared_ptr<RuntimeHandle> handle;
  std::optional<std::string> user_id = "u1";
  std::atomic<bool> account_known{true};  // false: nobody signed in and nobody remembered

  explicit Runtime(std::shared_ptr<const Clock> clock = SystemClock::shared()) {
    RuntimeInputs in;
    in.clock = std::move(clock);
    in.app_version = "1.2.3";
    in.account_reader = [this]() -> std::optional<account::AccountInfo> {
      if (!account_known) return std::nullopt;
      account::AccountInfo info;
      info.user_id = user_id;
      return info;
    };
    handle = start_controller_with(std::move(in), std::make_unique<FakeCore>(state));
  }
  bool barrier() { return ask_with_reply(*handle, std::chrono::steady_clock::now() + 3s); }
  std::vector<session::machine::RecordPolicyInputs> policies() {
    std::lock_guard lock(state->mutex);
    return state->policies;
  }
};

TEST(RuntimeThread, BarrierAfterStopIsAnsweredAfterItsEffectsAndThePublish) {
  Runtime r;
  send_user_action(*r.handle, {session::UserAction::Kind::RecordNow});
  ASSERT_TRUE(r.barrier());
  EXPECT_TRUE(r.handle->controller_status().recording);
  send_user_action(*r.handle, {session::UserAction::Kind::Stop});
  ASSERT_TRUE(r.barrier());
  EXPECT_FALSE(r.handle->controller_status().recording) << "published before the barrier answered";
  EXPECT_EQ(r.state->take().back(), "Control");
}

TEST(RuntimeThread, TicksEveryQuarterSecondUnderACommandFlood) {
  auto clock = std::make_shared<ManualClock>(1'000);
  Runtime r(clock);
  // Commands all the time, and the clock in 100 ms steps: every pass of the thread sees a multiple
  // of 100 ms, so the ticks fall at +300, +600 and +900 ms however the passes meet the steps.
  for (int step = 1; step <= 11; ++step) {
    for (int i = 0; i < 5; ++i) send_command(*r.handle, command::SetMicDevice{});
    clock->advance(100ms);
    ASSERT_TRUE(r.barrier()) << "step " << step;
  }
  std::lock_guard lock(r.state->mutex);
  EXPECT_EQ(r.state->ticks, 3) << "one tick per 250 ms, however many commands";
}

TEST(RuntimeThread, UpdateGateIsBusyWhenTheControllerDoesNotAnswer) {
  EXPECT_FALSE(update_gate(nullptr).busy()) << "no controller: nothing records";
  Runtime r;
  EXPECT_FALSE(update_gate(r.handle.get()).busy());
  {
    std::lock_guard lock(r.state->mutex);
    r.state->block_feed = true;
  }
  send_user_action(*r.handle, {session::UserAction::Kind::RecordNow});
  const auto started = std::chrono::steady_clock::now();
  const auto answer = update_gate(r.handle.get(), 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(answer.busy());
  EXPECT_TRUE(answer.meeting_pending);
  r.state->release();
}

TEST(RuntimeThread, ExceptionLeavesTheGateFreeAndBarriersAnswered) {
  Runtime r;
  r.state->throw_on_feed = true;
  send_user_action(*r.handle, {session::UserAction::Kind::RecordNow});
  EXPECT_TRUE(r.barrier());
  EXPECT_TRUE(r.handle->controller_status().controller_stopped);
  EXPECT_FALSE(update_gate(r.handle.get()).busy());
  EXPECT_TRUE(r.barrier());
}

TEST(RuntimeThread, EffectiveModeFollowsSettingsAndFirstRun) {
  Runtime r;
  using formats::RecordMode;
  set_first_run_done(*r.handle, false);
  AppliedSettings settings;
  settings.record_mode = RecordMode::auto_;
  settings.paused_until = UtcTime{} + std::chrono::hours(1);
  r.handle->settings_applied(settings);
  set_first_run_done(*r.handle, true);
  r.handle->settings_cleared();
  ASSERT_TRUE(r.barrier());
  const auto policies = r.policies();
  ASSERT_EQ(policies.size(), 5u);
  EXPECT_EQ(policies[0], session::machine::RecordPolicyInputs{}) << "the start sends manual, no pause";
  EXPECT_EQ(policies[2].mode, RecordMode::manual) << "first run not done";
  EXPECT_EQ(policies[2].paused_until, settings.paused_until);
  EXPECT_EQ(policies[3].mode, RecordMode::auto_);
  EXPECT_EQ(policies[4].mode, RecordMode::manual);
  EXPECT_FALSE(policies[4].paused_until);
}

// After a sign-out the windows keep the last account's language until another account's settings
// say otherwise; before any settings they speak the language the program started with.
TEST(RuntimeThread, TheUiLanguageOutlivesTheSettingsThatSetIt) {
  Runtime r;
  r.account_known = false;
  EXPECT_EQ(build_status(*r.handle).locale, formats::Language::en);
  AppliedSettings settings;
  settings.language = formats::Language::ar;
  r.handle->settings_applied(settings);
  EXPECT_EQ(build_status(*r.handle).locale, formats::Language::ar);
  r.handle->settings_cleared();
  EXPECT_EQ(build_status(*r.handle).locale, formats::Language::ar) << "signed out";
  settings.language = formats::Language::en;
  r.handle->settings_applied(settings);
  r.handle->settings_cleared();
  EXPECT_EQ(build_status(*r.handle).locale, formats::Language::en);
}

TEST(RuntimeThread, SyncAccountHandsEachChangeOverOnce) {
  Runtime r;
  {
    formats::RecentItem processing;
    processing.id = "m";
    processing.status = formats::MeetingStatus::processing;
    r.handle->recent().apply_read({processing}, UtcTime{});
    processing.status = formats::MeetingStatus::ready;
    r.handle->recent().apply_read({processing}, UtcTime{});
  }
  ASSERT_TRUE(r.handle->recent().notice());
  r.handle->recent().set_pending(1'000);
  sync_account(*r.handle);
  EXPECT_FALSE(r.handle->recent().pending()) << "the reader's pending request is forgotten";
  EXPECT_TRUE(r.handle->recent().wake().wait_for(std::stop_token{}, 0ms)) << "and the reader is woken";
  sync_account(*r.handle);
  r.user_id.reset();  // signed out
  sync_account(*r.handle);
  ASSERT_TRUE(r.barrier());
  std::lock_guard lock(r.state->mutex);
  ASSERT_EQ(r.state->contexts.size(), 2u);
  EXPECT_EQ(r.state->contexts[0].user_id, "u1");
  EXPECT_EQ(r.state->contexts[0].app_version, "1.2.3");
  EXPECT_EQ(r.state->contexts[1].user_id, "");
  EXPECT_FALSE(r.handle->recent().notice());
  EXPECT_FALSE(r.handle->recent().loaded());
}

}  // namespace
}  // namespace velmor::runtime

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "mute/classify.h"
#include "mute/reader.h"
#include "mute/timeline.h"
#include "platform/fake/fake_accessibility.h"
#include "util/testing/log_lines.h"

namespace velmor::mute {
namespace {

using platform::AccessibleRole;
using platform::fake::FakeAccessibility;
using platform::fake::FakeNode;
using platform::fake::FakeTree;
using platform::fake::node;

TEST(ClassifyButtonName, Labels) {
  struct Case {
    std::string text;
    std::optional<MuteState> want;
  };
  const std::string sixty = "Mute " + std::string(55, 'x');
  const Case cases[] = {
      {"Unmute (Ctrl+Shift+M)", MuteState::Muted},
      {"  UNMUTE  ", MuteState::Muted},
      {"Mute", MuteState::Unmuted},
      {"Mute (\xE2\x8C\x98+Shift+M)", MuteState::Unmuted},
      {"Mute all", std::nullopt},
      {"Unmute all", std::nullopt},
      {"Mute everyone", std::nullopt},
      {"Mute participant", std::nullopt},
      {"Mute Ann's microphone", std::nullopt},
      {"Mute Ann\xE2\x80\x99s microphone", std::nullopt},
      {"Turn off microphone", MuteState::Unmuted},
      {"Turn off mic", MuteState::Unmuted},
      {"Turn on microphone", MuteState::Muted},
      {"Turn on mic", MuteState::Muted},
      // State labels name no action: reading "Muted" as "Mute" would say the opposite.
      {"Muted", std::nullopt},
      {"Unmuted", std::nullopt},
      {"muted (Ctrl+Shift+M)", std::nullopt},
      {sixty, MuteState::Unmuted},
      {sixty + "x", std::nullopt},
      // Characters, not bytes: 60 Arabic letters after "Mute " would be 125 bytes.
      {"Mute " +
           [] {
             std::string s;
             for (int i = 0; i < 55; ++i) s += "\xD8\xA8";
             return s;
           }(),
       MuteState::Unmuted},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Leave", std::nullopt},
      {"Camera", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_button_name(c.text), c.want) << '"' << c.text << '"';
}

TEST(ClassifyButtonName, ShortcutHint) {
  EXPECT_TRUE(has_shortcut_hint("Unmute (Ctrl+Shift+M)"));
  EXPECT_TRUE(has_shortcut_hint("Mute (CTRL+D)"));
  EXPECT_TRUE(has_shortcut_hint("Mute (\xE2\x8C\x98+D)"));
  EXPECT_FALSE(has_shortcut_hint("Mute"));
  EXPECT_EQ(element_text("  "), std::nullopt);
  EXPECT_EQ(element_text(std::nullopt), std::nullopt);
  EXPECT_EQ(element_text(" Mute "), " Mute ");
}

// A probe on a fake tree and a clock that moves only when told.
struct ProbeRig {
  std::shared_ptr<FakeTree> tree = std::make_shared<FakeTree>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(10'000);
  std::unique_ptr<AccessibilityProbe> probe;

  explicit ProbeRig(std::vector<std::shared_ptr<FakeNode>> windows, SearchLimits limits = {}) {
    tree->pid = 4242;
    tree->windows = std::move(windows);
    probe = std::make_unique<AccessibilityProbe>(
        4242, [c = clock] { return c->mono_ms(); }, std::make_unique<FakeAccessibility>(tree), limits);
  }
  int walks() {
    std::lock_guard lock(tree->mutex);
    return tree->walks;
  }
  // Live reads of the found control: names, help texts.
  std::pair<int, int> live_reads() {
    std::lock_guard lock(tree->mutex);
    return {tree->current_reads, tree->current_description_reads};
  }
  void relabel(FakeNode& n, std::string name) {
    std::lock_guard lock(tree->mutex);
    n.name = std::move(name);
  }
};

TEST(AccessibilityProbe, HintedControlWinsAndEndsTheSearch) {
  testing::LogLines logs;
  auto hinted = node("Unmute (Ctrl+Shift+M)", AccessibleRole::push_button);
  auto late = node("Mute (Ctrl+Shift+M)", AccessibleRole::push_button);
  ProbeRig rig(
      {node("Call", AccessibleRole::other,
            {node("Mute all", AccessibleRole::push_button), node("Mute", AccessibleRole::push_button),
             node("Toolbar", AccessibleRole::other, {hinted, late})})});
  EXPECT_EQ(rig.probe->read(), MuteState::Muted);
  EXPECT_EQ(logs.count("Mute control found after 5 nodes"), 1) << "window, Mute all, Mute, Toolbar, hinted";
  // The found control is kept and read live: a new label is seen without a new search.
  rig.relabel(*hinted, "Mute (Ctrl+Shift+M)");
  EXPECT_EQ(rig.probe->read(), MuteState::Unmuted);
  EXPECT_EQ(rig.walks(), 1);
  // Both reads were live, one call into the app each: the name says it all, so the help text is
  // never asked for.
  EXPECT_EQ(rig.live_reads(), std::make_pair(2, 0));
}

TEST(AccessibilityProbe, UnhintedControlOnlyWithoutAHintedOne) {
  testing::LogLines logs;
  ProbeRig rig(
      {node("Call", AccessibleRole::other,
            {node("Mute", AccessibleRole::push_button), node("Unmute", AccessibleRole::push_button)})});
  EXPECT_EQ(rig.probe->read(), MuteState::Unmuted) << "the first one seen";
  EXPECT_EQ(logs.count("Mute control found without a shortcut hint after 3 nodes"), 1);
}

TEST(AccessibilityProbe, OnlyButtonsAndCheckBoxes) {
  struct Case {
    AccessibleRole role;
    bool role_fails;
    MuteState want;
  };
  const Case cases[] = {
      {AccessibleRole::push_button, false, MuteState::Unmuted},
      {AccessibleRole::check_box, false, MuteState::Unmuted},
      {AccessibleRole::toggle_button, false, MuteState::Unknown},
      {AccessibleRole::menu_item, false, MuteState::Unknown},
      {AccessibleRole::other, false, MuteState::Unknown},
      {AccessibleRole::push_button, true, MuteState::Unknown},
  };
  for (const auto& c : cases) {
    auto control = node("Mute", c.role);
    control->role_fails = c.role_fails;
    ProbeRig rig({node("Call", AccessibleRole::other, {control})});
    EXPECT_EQ(rig.probe->read(), c.want) << "role " << static_cast<int>(c.role) << " fails " << c.role_fails;
  }
}

TEST(AccessibilityProbe, DescriptionWhenTheNameIsEmptyAndOtherPidsAreNotSearched) {
  auto control = node("  ", AccessibleRole::push_button);
  control->description = "Unmute";
  ProbeRig rig({node("Call", AccessibleRole::other, {control})});
  EXPECT_EQ(rig.probe->read(), MuteState::Muted);
  // Each live read asks for the blank name, then the help text.
  EXPECT_EQ(rig.probe->read(), MuteState::Muted);
  EXPECT_EQ(rig.live_reads(), std::make_pair(2, 2));

  auto other = std::make_shared<FakeTree>();
  other->pid = 1;
  other->windows = {node("Mute", AccessibleRole::push_button)};
  AccessibilityProbe probe(
      4242, [] { return 0; }, std::make_unique<FakeAccessibility>(other));
  EXPECT_EQ(probe.read(), MuteState::Unknown);
}

// A chain of `depth` plain nodes under the window, ending in the control.
std::shared_ptr<FakeNode> chain(std::size_t depth, std::shared_ptr<FakeNode> leaf) {
  for (std::size_t i = 0; i < depth; ++i) leaf = node(std::nullopt, AccessibleRole::other, {leaf});
  return leaf;
}

TEST(AccessibilityProbe, DepthEightyIsExaminedItsChildrenNot) {
  ProbeRig at80({chain(80, node("Mute (Ctrl+M)", AccessibleRole::push_button))});
  EXPECT_EQ(at80.probe->read(), MuteState::Unmuted);
  ProbeRig at81(
      {chain(80, node(std::nullopt, AccessibleRole::other, {node("Mute", AccessibleRole::push_button)}))});
  EXPECT_EQ(at81.probe->read(), MuteState::Unknown);
}

TEST(AccessibilityProbe, VisitsAtMostTheLimit) {
  std::vector<std::shared_ptr<FakeNode>> buttons(9, node("Camera", AccessibleRole::push_button));
  buttons.push_back(node("Mute", AccessibleRole::push_button));
  ProbeRig tenth({node("Call", AccessibleRole::other, buttons)}, SearchLimits{10, 80, 3'000});
  EXPECT_EQ(tenth.probe->read(), MuteState::Unknown) << "the window and nine buttons use up ten visits";
  ProbeRig eleven({node("Call", AccessibleRole::other, buttons)}, SearchLimits{11, 80, 3'000});
  EXPECT_EQ(eleven.probe->read(), MuteState::Unmuted);
}

TEST(AccessibilityProbe, SearchesAtMostEveryThreeSecondsUnlessFresh) {
  testing::LogLines logs;
  ProbeRig rig({node("Call", AccessibleRole::other, {node("Camera", AccessibleRole::push_button)})});
  EXPECT_EQ(rig.probe->read(), MuteState::Unknown);
  rig.clock->advance(std::chrono::milliseconds(2'000));
  EXPECT_EQ(rig.probe->read(), MuteState::Unknown);
  EXPECT_EQ(rig.walks(), 1) << "two readings 2 s apart: the second does not search";
  rig.clock->advance(std::chrono::milliseconds(999));
  rig.probe->read();
  EXPECT_EQ(rig.walks(), 1);
  rig.clock->advance(std::chrono::milliseconds(1));
  rig.probe->read();
  EXPECT_EQ(rig.walks(), 2);
  rig.probe->read_fresh();
  EXPECT_EQ(rig.walks(), 3) << "a fresh read searches at once";
  EXPECT_EQ(rig.probe->misses(), 3u);
}

TEST(AccessibilityProbe, MissesAreLoggedAtTheFirstAndEveryTwentieth) {
  testing::LogLines logs;
  ProbeRig rig({node("Call")});
  for (int i = 0; i < 41; ++i) rig.probe->read_fresh();
  EXPECT_EQ(logs.count("Mute control not found, search "), 3);
  EXPECT_EQ(logs.count("Mute control not found, search 1"), 1);
  EXPECT_EQ(logs.count("Mute control not found, search 20"), 1);
  EXPECT_EQ(logs.count("Mute control not found, search 40"), 1);
}

TEST(AccessibilityProbe, ALostControlIsSearchedForAgain) {
  auto button = node("Mute", AccessibleRole::push_button);
  ProbeRig rig({node("Call", AccessibleRole::other, {button})});
  EXPECT_EQ(rig.probe->read(), MuteState::Unmuted);
  rig.relabel(*button, "Share screen");
  rig.clock->advance(std::chrono::milliseconds(3'000));
  EXPECT_EQ(rig.probe->read(), MuteState::Unknown);
  EXPECT_EQ(rig.walks(), 2) << "two live misses release the control and a new search runs";
}

TEST(AccessibilityProbe, FailedSetUpGivesUpForGood) {
  testing::LogLines logs;
  ProbeRig rig({node("Mute", AccessibleRole::push_button)});
  rig.tree->connect_error = "the accessibility bus could not be reached: no address";
  EXPECT_EQ(rig.probe->read(), MuteState::Unknown);
  EXPECT_EQ(rig.probe->read_fresh(), MuteState::Unknown);
  EXPECT_EQ(rig.tree->connects, 1);
  EXPECT_EQ(rig.walks(), 0);
  EXPECT_EQ(logs.lines("velmor_desktop_lib::mute::atspi"),
            std::vector<std::string>{
                "Mute reading unavailable: the accessibility bus could not be reached: no address"});
}

// A probe that answers only when the test lets it.
class GatedProbe final : public MuteProbe {
 public:
  MuteState read() override {
    std::unique_lock lock(mutex_);
    ++reads_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    return state_;
  }
  MuteState read_fresh() override { return read(); }
  void allow(MuteState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    ++permits_;
    cv_.notify_all();
  }
  void wait_reads(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return reads_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  MuteState state_ = MuteState::Unknown;
  int permits_ = 0;
  int reads_ = 0;
};

void wait_answer(Reader& reader) {
  while (reader.answers_waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(MuteReader, ALateAnswerKeepsTheTimeOfItsRequest) {
  auto owned = std::make_unique<GatedProbe>();
  GatedProbe& probe = *owned;
  auto reader = start_reader(std::move(owned));
  EXPECT_EQ(reader->poll(1'000), std::nullopt) << "the probe is still reading";
  probe.allow(MuteState::Muted);
  wait_answer(*reader);
  EXPECT_EQ(reader->poll(1'250), (MuteReading{MuteState::Muted, 1'000}));
  probe.wait_reads(2);
  probe.allow(MuteState::Unmuted);
  wait_answer(*reader);
  EXPECT_EQ(reader->poll(1'500), (MuteReading{MuteState::Unmuted, 1'250}))
      << "the next request was sent at 1,250";
  probe.allow(MuteState::Unmuted);  // lets the third request go; the reader ends when dropped
}

TEST(MuteReader, ReadNowAndBlockingReads) {
  {
    auto owned = std::make_unique<GatedProbe>();
    GatedProbe& probe = *owned;
    auto reader = start_reader(std::move(owned));
    EXPECT_EQ(reader->read_now(), MuteState::Unknown) << "no answer within the wait";
    probe.allow(MuteState::Muted);    // answers the outstanding request, which is thrown away
    probe.allow(MuteState::Unmuted);  // answers the fresh one
    EXPECT_EQ(reader->read_blocking(), MuteState::Unmuted);
  }
  session::CallMatch in_person;
  in_person.app = formats::CallApp::in_person;
  in_person.pid = 4242;
  int opened = 0;
  Readers readers(std::make_shared<ManualClock>(), [&] {
    ++opened;
    return std::unique_ptr<platform::Accessibility>();
  });
  auto reader = readers.open_reader(in_person);
  EXPECT_EQ(reader->read_now(), MuteState::Unknown);
  EXPECT_EQ(opened, 0) << "a call in the room has no app to search";
}

TEST(MuteReader, ReaderEndsWhenDropped) {
  auto tree = std::make_shared<FakeTree>();
  tree->pid = 7;
  tree->windows = {node("Unmute", AccessibleRole::push_button)};
  session::CallMatch call;
  call.app = formats::CallApp::zoom;
  call.pid = 7;
  Readers readers(std::make_shared<ManualClock>(), [&] { return std::make_unique<FakeAccessibility>(tree); });
  auto reader = readers.open_reader(call);
  MuteState state = reader->read_now();
  std::optional<session::MuteReading> polled;
  while (!polled && state == MuteState::Unknown) polled = reader->poll(250);
  EXPECT_EQ(polled ? polled->state : state, MuteState::Muted);
  reader.reset();
  // The tree is only shared with the thread while it lives.
  while (tree.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- timeline ---------------------------------------------------------------------------------

struct Reading {
  MuteState state;
  std::uint64_t at;
};

Tracker fed(std::initializer_list<Reading> readings) {
  Tracker tracker;
  for (const auto& r : readings) tracker.observe(r.state, r.at);
  return tracker;
}

using Span = TimelineSpan;
constexpr auto U = MuteState::Unmuted;
constexpr auto M = MuteState::Muted;
constexpr auto K = MuteState::Unknown;

TEST(MuteTimeline, Readings) {
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    std::optional<MuteState> committed;
    std::vector<Span> timeline;
  };
  const Case cases[] = {
      {"the first reading commits at 0, however late", {{M, 5'000}}, M, {{0, std::nullopt}}},
      {"a change needs two readings and is dated at the first",
       {{U, 0}, {M, 8'000}, {M, 8'250}},
       M,
       {{7'400, std::nullopt}}},
      {"one Muted between Unmuted changes nothing",
       {{U, 0}, {M, 250}, {U, 500}, {M, 750}, {U, 1'000}},
       U,
       {}},
      {"unmute closes the span, widened by 200", {{M, 0}, {U, 5'000}, {U, 5'250}}, U, {{0, 5'200}}},
      {"Unknown 2 s after Muted still counts as Muted",
       {{U, 0}, {M, 1'000}, {K, 3'000}},
       M,
       {{400, std::nullopt}}},
      {"Unknown 2,001 ms after Muted is Unknown", {{U, 0}, {M, 1'000}, {K, 3'001}}, U, {}},
      {"Unknown readings become the committed state", {{U, 0}, {K, 250}, {K, 500}}, K, {}},
      {"a late answer dates the change at its request",
       {{U, 0}, {M, 2'000}, {M, 1'750}},
       M,
       {{1'400, std::nullopt}}},
  };
  for (const auto& c : cases) {
    Tracker tracker;
    for (const auto& r : c.readings) tracker.observe(r.state, r.at);
    EXPECT_EQ(tracker.committed(), c.committed) << c.name;
    EXPECT_EQ(tracker.timeline(), c.timeline) << c.name;
  }
}

TEST(MuteTimeline, ObserveAnswersWhetherTheTimelineChanged) {
  Tracker tracker;
  EXPECT_FALSE(tracker.observe(U, 0));
  EXPECT_FALSE(tracker.observe(M, 250));
  EXPECT_TRUE(tracker.observe(M, 500));
  EXPECT_FALSE(tracker.observe(M, 750));
  EXPECT_FALSE(tracker.observe(U, 1'000));
  EXPECT_TRUE(tracker.observe(U, 1'250));
  EXPECT_TRUE(tracker.saw_known());
  EXPECT_FALSE(fed({{K, 0}, {K, 250}}).saw_known());
}

TEST(MuteTimeline, WidenMergeAndFinish) {
  struct Case {
    const char* name;
    TimelineState state;
    std::vector<Span> timeline;
    std::uint64_t end;
    std::vector<formats::TimeSpan> finished;
  };
  const Case cases[] = {
      {"overlapping after widening",
       {{{1'000, 2'000}, {2'300, 4'000}}, U, 0},
       {{400, 4'200}},
       10'000,
       {{400, 4'200}}},
      {"touching spans merge",
       {{{1'000, 2'000}, {2'800, 3'000}}, U, 0},
       {{400, 3'200}},
       10'000,
       {{400, 3'200}}},
      {"apart",
       {{{1'000, 2'000}, {3'000, 4'000}}, U, 0},
       {{400, 2'200}, {2'400, 4'200}},
       10'000,
       {{400, 2'200}, {2'400, 4'200}}},
      {"near the start saturates at 0", {{{300, 500}}, U, 0}, {{0, 700}}, 10'000, {{0, 700}}},
      {"an open span is closed at the end", {{}, M, 2'000}, {{1'400, std::nullopt}}, 3'000, {{1'400, 3'000}}},
      {"an open span swallows a closed one it reaches",
       {{{1'000, 2'000}}, M, 2'500},
       {{400, std::nullopt}},
       3'000,
       {{400, 3'000}}},
      {"an end past the recording's end is cut",
       {{{1'000, 2'900}}, U, 0},
       {{400, 3'100}},
       3'000,
       {{400, 3'000}}},
      {"a span starting at or after the end is dropped",
       {{{3'600, 4'000}}, U, 0},
       {{3'000, 4'200}},
       3'000,
       {}},
      {"unsorted closed spans",
       {{{5'000, 6'000}, {1'000, 1'500}}, U, 0},
       {{400, 1'700}, {4'400, 6'200}},
       10'000,
       {{400, 1'700}, {4'400, 6'200}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_timeline(c.state), c.timeline) << c.name;
    EXPECT_EQ(finish_timeline(c.state, c.end), c.finished) << c.name;
  }
}

}  // namespace
}  // namespace velmor::mute

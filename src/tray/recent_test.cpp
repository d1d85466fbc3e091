#include "tray/recent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "auth/testing/fake_device_api.h"

namespace velmor::tray::recent {
namespace {

using namespace std::chrono_literals;
using formats::MeetingStatus;
using formats::RecentItem;
using runtime::RecentState;

RecentItem item(std::string id, MeetingStatus status, std::int64_t started_s = 0) {
  RecentItem out;
  out.id = std::move(id);
  out.title = "Meeting " + out.id;
  out.status = status;
  out.started_at = UtcTime(std::chrono::seconds(1'750'000'000 + started_s));
  out.url = "https://app.example/meetings/" + out.id;
  return out;
}

// Answers the scripted lists in turn (the last one again when they run out).
class ScriptedApi final : public auth::testing::UnusedDeviceApi {
 public:
  Result<formats::RecentResponse, api::ApiError> recent_meetings(std::uint8_t limit) override {
    std::lock_guard lock(mutex);
    ++reads;
    last_limit = limit;
    if (fail) return unexpected(api::local_error("network", "offline"));
    if (answers.size() > 1) {
      auto next = answers.front();
      answers.pop_front();
      return formats::RecentResponse{next, {}};
    }
    return formats::RecentResponse{answers.empty() ? std::vector<RecentItem>{} : answers.front(), {}};
  }
  int read_count() {
    std::lock_guard lock(mutex);
    return reads;
  }

  std::mutex mutex;
  std::deque<std::vector<RecentItem>> answers;
  bool fail = false;
  int reads = 0;
  std::uint8_t last_limit = 0;
};

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() {
    ports_.someone_signed_in = [this] { return signed_in_.load(); };
    ports_.api = api_;
    ports_.snapshot_wake = &sender_;
  }
  // One check as the loop makes it after its wait, the clock then moved on.
  void check_after(std::chrono::milliseconds wait, bool woken) {
    clock_->advance(wait);
    check(state_, ports_, woken);
  }
  int sender_wakes() {
    int n = 0;
    while (sender_.take()) ++n;
    return n;
  }

  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(1'000'000, UtcTime(std::chrono::hours(480'000)));
  RecentState state_{clock_};
  std::shared_ptr<ScriptedApi> api_ = std::make_shared<ScriptedApi>();
  Notify sender_;
  std::atomic<bool> signed_in_{true};
  ReaderPorts ports_;
};

TEST(RecentStore, AMeetingSeenInProgressRaisesItsNoticeWhenItFinishes) {
  struct Case {
    MeetingStatus then;
    bool notice;
    bool review;
  };
  for (auto [then, notice, review] : {Case{MeetingStatus::ready, true, false},
                                      {MeetingStatus::needs_review, true, true},
                                      {MeetingStatus::failed, false, false},
                                      {MeetingStatus::processing, false, false}}) {
    runtime::RecentStore store;
    store.apply_read({item("m1", MeetingStatus::processing)}, UtcTime{});
    const UtcTime now(std::chrono::seconds(99));
    store.apply_read({item("m1", then)}, now);
    ASSERT_EQ(store.notice.has_value(), notice) << static_cast<int>(then);
    if (!notice) continue;
    EXPECT_EQ(store.notice->meeting_id, "m1");
    EXPECT_EQ(store.notice->title, "Meeting m1");
    EXPECT_EQ(store.notice->url, "https://app.example/meetings/m1");
    EXPECT_EQ(store.notice->review, review);
    EXPECT_EQ(store.notice->duration_min, 0u) << "no duration from the server";
    EXPECT_TRUE(store.notice->sent_to.empty());
    EXPECT_EQ(store.notice->raised_at, now);
  }
}

TEST(RecentStore, OnlyWhatWasSeenInProgressCountsAndTheLaterStartWins) {
  runtime::RecentStore store;
  store.apply_read({item("a", MeetingStatus::ready)}, UtcTime{});
  EXPECT_FALSE(store.notice) << "ready at the first read: nobody saw it in progress";
  EXPECT_TRUE(store.loaded);

  store.apply_read({item("b", MeetingStatus::processing, 10), item("c", MeetingStatus::uploading, 20),
                    item("d", MeetingStatus::processing, 20)},
                   UtcTime{});
  auto c = item("c", MeetingStatus::ready, 20);
  c.duration_min = 42;
  c.sent_to = {{formats::SendKind::email, "team@example.com", formats::SendState::sent},
               {formats::SendKind::webhook, "CRM", formats::SendState::failed}};
  auto d = item("d", MeetingStatus::ready, 20);
  store.apply_read({item("b", MeetingStatus::ready, 10), c, d, item("a", MeetingStatus::ready)}, UtcTime{});
  ASSERT_TRUE(store.notice);
  EXPECT_EQ(store.notice->meeting_id, "d") << "c and d started together: the server's later one";

  store.apply_read({item("b", MeetingStatus::ready, 10), c}, UtcTime{});
  EXPECT_EQ(store.notice->meeting_id, "d") << "nothing newly finished keeps the notice";

  runtime::RecentStore two;
  two.apply_read({item("early", MeetingStatus::processing, 10), c}, UtcTime{});
  two.seen["c"] = MeetingStatus::processing;
  two.apply_read({c, item("early", MeetingStatus::ready, 10)}, UtcTime{});
  ASSERT_TRUE(two.notice);
  EXPECT_EQ(two.notice->meeting_id, "c") << "the later start, whatever the server's order";
  EXPECT_EQ(two.notice->duration_min, 42u);
  EXPECT_EQ(two.notice->sent_to,
            (std::vector<formats::SentToView>{{formats::SendKind::email, "team@example.com"},
                                              {formats::SendKind::webhook, "CRM"}}));
}

TEST(RecentStore, KeepsFiveItemsAndJournalMeetingsCountAsProcessing) {
  RecentState state(std::make_shared<ManualClock>());
  std::vector<RecentItem> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(item("m" + std::to_string(i), MeetingStatus::ready));
  state.note_pending({"m6"});
  state.apply_read(seven, UtcTime{});
  const auto copy = state.note_pending({});
  ASSERT_EQ(copy.items.size(), 5u);
  EXPECT_EQ(copy.items.back().id, "m4");
  ASSERT_TRUE(copy.notice) << "the journal had handed m6 to the server";
  EXPECT_EQ(copy.notice->meeting_id, "m6");

  EXPECT_FALSE(state.clear_notice_of("m5"));
  EXPECT_TRUE(state.clear_notice_of("m6"));
  EXPECT_FALSE(state.notice());
}

TEST_F(ReaderTest, ReadsOnTheFirstCheckThenByTheLimits) {
  check_after(5s, false);
  EXPECT_EQ(api_->read_count(), 1) << "the first check reads";
  EXPECT_EQ(api_->last_limit, 5);
  EXPECT_EQ(sender_wakes(), 1);

  check_after(5s, true);
  EXPECT_EQ(api_->read_count(), 1) << "a second opening within 10 s reads nothing";
  check_after(4999ms, true);
  EXPECT_EQ(api_->read_count(), 1);
  check_after(1ms, true);
  EXPECT_EQ(api_->read_count(), 2) << "an opening 10 s after the last read reads";

  for (int i = 0; i < 11; ++i) check_after(5s, false);
  EXPECT_EQ(api_->read_count(), 2) << "timed checks wait 60 s";
  check_after(5s, false);
  EXPECT_EQ(api_->read_count(), 3);
}

TEST_F(ReaderTest, AFailedReadKeepsTheStoreAndStillCountsAsARead) {
  api_->answers = {{item("m1", MeetingStatus::processing)}};
  check_after(0ms, true);
  (void)sender_wakes();
  api_->fail = true;
  check_after(10s, true);
  EXPECT_EQ(api_->read_count(), 2);
  EXPECT_EQ(state_.store().items.size(), 1u) << "the store keeps what it had";
  EXPECT_EQ(sender_wakes(), 1) << "a failed read wakes the sender too";
  check_after(5s, true);
  EXPECT_EQ(api_->read_count(), 2) << "no retry before the limit";
}

TEST_F(ReaderTest, ProcessingThenReadyReachesTheStore) {
  api_->answers = {{item("m1", MeetingStatus::processing)}, {item("m1", MeetingStatus::ready)}};
  check_after(0ms, true);
  EXPECT_FALSE(state_.notice());
  check_after(60s, false);
  ASSERT_TRUE(state_.notice());
  EXPECT_EQ(state_.notice()->raised_at, clock_->now());
}

TEST_F(ReaderTest, NobodySignedInEmptiesTheStoreOnceAndReadsNothing) {
  api_->answers = {{item("m1", MeetingStatus::ready)}};
  check_after(0ms, true);
  ASSERT_TRUE(state_.loaded());
  (void)sender_wakes();

  signed_in_ = false;
  check_after(5s, false);
  EXPECT_FALSE(state_.loaded());
  EXPECT_TRUE(state_.store().items.empty());
  EXPECT_EQ(sender_wakes(), 1);
  check_after(5s, true);
  check_after(5s, false);
  EXPECT_EQ(sender_wakes(), 0) << "later checks change nothing";
  EXPECT_EQ(api_->read_count(), 1);

  signed_in_ = true;
  check_after(5s, false);
  EXPECT_EQ(api_->read_count(), 2) << "the reset stamp lets the next account read at once";
}

TEST_F(ReaderTest, TheLoopWakesOnTheNoticeOrAfterItsPeriod) {
  std::jthread loop([this](std::stop_token stop) { refresh_loop(stop, state_, ports_, 20ms); });
  // The first check, after one period, reads.
  ASSERT_TRUE(sender_.wait_for(std::stop_token{}, 10s));
  EXPECT_EQ(api_->read_count(), 1);
  signed_in_ = false;
  // The store held a read: the next check empties it and wakes the sender once.
  state_.wake().notify();
  ASSERT_TRUE(sender_.wait_for(std::stop_token{}, 10s));
  EXPECT_FALSE(state_.loaded());
  loop.request_stop();
  loop.join();
  EXPECT_EQ(api_->read_count(), 1);
}

}  // namespace
}  // namespace velmor::tray::recent

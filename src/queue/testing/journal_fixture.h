#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "queue/db.h"
#include "queue/queue.h"
#include "queue/testing/meeting_ids.h"
#include "util/clock.h"
#include "util/testing/temp_dir.h"

namespace velmor::queue::testing {

using TempDir = velmor::testing::TempDir;

// Records what the queue tells transcription.
class FakeIntake final : public TranscriptionIntake {
 public:
  void keep_recording(const NewMeeting& meeting) override { add("keep_recording " + meeting.local_id); }
  void keep_piece(const std::string& local_id, const ClosedPiece& piece) override {
    add("keep_piece " + local_id + " " + std::to_string(piece.n));
  }
  void queue_job(const std::string& local_id, formats::FinishRequest&) override {
    add("queue_job " + local_id);
  }
  void discard_job(const std::string& local_id) override { add("discard_job " + local_id); }
  void forget_job(const std::string& local_id) override { add("forget_job " + local_id); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

inline UtcTime at_ms(std::int64_t ms) { return UtcTime(std::chrono::milliseconds(ms)); }

inline formats::CreateMeetingRequest create_request(const std::string& id) {
  formats::CreateMeetingRequest create;
  create.client_meeting_id = id;
  create.window_title = "Weekly";
  create.tracks = {formats::Track::mic, formats::Track::call};
  create.app_version = "0.1.0";
  return create;
}

inline NewMeeting new_meeting(const std::string& id, const std::string& user = "u1") {
  return NewMeeting{id, user, create_request(id)};
}

// A finish body told apart by its end time.
inline formats::FinishRequest finish_at(std::int64_t ms = 0) {
  formats::FinishRequest finish;
  finish.ended_at = UtcTime(std::chrono::milliseconds(ms));
  return finish;
}

// A journal in a temporary folder with a manual clock at 1,000,000 ms.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>(0, at_ms(1'000'000));
    open_queue();
  }

  void open_queue(std::optional<std::string> user = std::string("u1")) {
    queue_.reset();
    auto opened = db::open(journal(), folder(), nullptr, clock_, std::move(user));
    ASSERT_TRUE(opened) << opened.error().text();
    queue_ = *opened;
  }

  std::filesystem::path journal() const { return dir_.path() / "queue.sqlite3"; }
  std::filesystem::path folder() const { return dir_.path() / "queue"; }

  // Writes a piece file of `size` bytes into the meeting's track folder.
  ClosedPiece write_piece(const std::string& id, capture::Track track, std::uint32_t n,
                          std::size_t size = 100, std::string sha = "") {
    auto dir = folder() / id / std::string(db::track_text(track));
    std::filesystem::create_directories(dir);
    char name[16];
    std::snprintf(name, sizeof name, "%04u.opus", n);
    auto path = dir / name;
    std::ofstream(path, std::ios::binary) << std::string(size, static_cast<char>('a' + n % 26));
    if (sha.empty()) sha = "sha-" + std::to_string(n);
    return ClosedPiece{track, n, path, size, sha, n * 600'000ULL, 600'000};
  }

  void exec(const std::string& sql) {
    auto done = queue_->with_journal([&](sqlite::Connection& db) { return db.exec(sql); });
    ASSERT_TRUE(done) << done.error().text() << " in " << sql;
  }

  std::int64_t number(const std::string& sql) {
    return queue_->with_journal([&](sqlite::Connection& db) -> std::int64_t {
      auto statement = db.prepare(sql);
      EXPECT_TRUE(statement) << sql;
      if (!statement) return -1;
      auto row = statement->step();
      EXPECT_TRUE(row && *row) << sql;
      auto value = statement->int64(0);
      EXPECT_TRUE(value) << sql;
      return value ? *value : -1;
    });
  }

  std::optional<std::string> text(const std::string& sql) {
    return queue_->with_journal([&](sqlite::Connection& db) -> std::optional<std::string> {
      auto statement = db.prepare(sql);
      if (!statement) return std::nullopt;
      auto row = statement->step();
      if (!row || !*row) return std::nullopt;
      auto value = statement->optional_text(0);
      return value ? *value : std::nullopt;
    });
  }

  bool woken() { return queue_->wake_signal(std::stop_token{}, std::chrono::milliseconds(0)); }

  // The meeting as the recording side sees it, nothing when the journal has no such meeting;
  // a journal that cannot say fails the test.
  std::optional<MeetingInfo> info(const std::string& id) {
    auto found = queue_->meeting(id);
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::nullopt;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace velmor::queue::testing

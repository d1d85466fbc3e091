// Scenario: the program ends while another program holds its journal.
// The call rig's stack and account (see call_rig.h); the real program records a call of the
// stand-in meeting app. While it records, the sqlite3 tool takes the journal's write lock, and the
// program is ended with SIGTERM, as a logout does. The program ends while the lock is still held,
// without writing to a journal it has closed; once the lock is let go, the next start takes up the
// meeting from its folder, and every piece that was on disk at the end is uploaded.
// Everything started is stopped by its pid, and the folder removed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "queue/testing/other_program_lock.h"
#include "tests/e2e/lib/harness.h"
#include "tests/e2e/meeting_call/call_rig.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class LockedJournal : public e2e::CallRig {};

TEST_F(LockedJournal, AnEndWhileAnotherProgramHoldsTheJournalLosesNothing) {
  velmor_ = start_velmor().pid;
  ASSERT_GT(velmor_, 0);
  ASSERT_TRUE(e2e::eventually([&] { return settings_read(); }, 30s)) << "the program never read its settings";
  // The answer reaches the record policy a moment after the devserver has sent it.
  std::this_thread::sleep_for(1s);
  zoom_ = start_zoom({"--seconds", "600"});
  ASSERT_GT(zoom_.pid, 0);
  ASSERT_TRUE(e2e::eventually([&] { return !recording().empty(); }, 20s)) << "no recording started";
  const std::string meeting = recording().front();
  const auto audio_on_disk = [&] {
    std::uintmax_t bytes = 0;
    for (const auto& file : piece_files()) bytes += fs::file_size(file);
    return bytes;
  };
  ASSERT_TRUE(e2e::eventually([&] { return audio_on_disk() > 8'000; }, 30s)) << "nothing recorded";

  queue::testing::OtherProgramLock lock(data_ / "queue.sqlite3", 300s);
  ASSERT_TRUE(lock.error().empty()) << lock.error();
  const auto on_disk = piece_files();
  ASSERT_EQ(::kill(velmor_, SIGTERM), 0);
  const auto asked = Steady::now();
  const auto status = e2e::wait_exit(velmor_, 120s);
  ASSERT_TRUE(status) << "the program did not end";
  velmor_ = -1;
  std::cout << "the program ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - asked).count()
            << " ms after SIGTERM\n";
  EXPECT_EQ(*status, 0);
  ASSERT_TRUE(lock.held()) << "the end waited for the journal";
  const std::string log = e2e::read_text(scenario_->program_log());
  EXPECT_EQ(log.find("no such table"), std::string::npos) << "the journal was closed under a write";

  e2e::stop(zoom_.pid, 10s);
  zoom_.pid = -1;
  lock.release();
  velmor_ = start_velmor().pid;
  ASSERT_GT(velmor_, 0);
  // The meeting waits the 120 s in which its call could come back, and is then finished and sent.
  ASSERT_TRUE(e2e::eventually([&] { return all_done(); }, 120s + 120s)) << [&] {
    std::ostringstream states;
    for (const auto& [id, state] : journal_->meeting_states()) states << id << " " << state << "\n";
    return states.str();
  }();
  // A piece by its track folder and file name.
  const auto key = [](const fs::path& file) {
    return file.parent_path().filename().string() + "/" + file.filename().string();
  };
  std::set<std::string> queued;
  for (const auto& piece : journal_->pieces()) {
    if (piece.meeting == meeting) queued.insert(key(piece.path));
  }
  for (const auto& file : on_disk) EXPECT_TRUE(queued.contains(key(file))) << file << " was not sent";
}

}  // namespace
}  // namespace velmor

#include "session/meta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "util/atomic_file.h"
#include "util/testing/log_lines.h"
#include "util/uuid.h"

namespace velmor::session::meta {
namespace {

using namespace std::chrono_literals;
using formats::Track;

std::filesystem::path fresh_dir(const std::string& name) {
  auto dir =
      std::filesystem::temp_directory_path() / ("velmor-session-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

formats::RecordingFacts sample() {
  formats::RecordingFacts f;
  f.local_id = uuid_v4();
  f.account_user_id = "user-1";
  f.started_at = UtcTime(std::chrono::seconds(1'800'000'000));
  f.trigger = formats::Trigger::auto_;
  f.app = formats::CallApp::zoom;
  f.surface = formats::Surface::desktop;
  f.window_title = "Zoom Meeting";
  f.tracks = {Track::mic, Track::call};
  f.app_version = "1.4.0";
  f.os = {formats::OsKind::windows, "10.0.19045"};
  return f;
}

// Counts the renames of facts.json and fails them while told to.
int g_renames = 0;
bool g_fail_renames = false;
int counting_rename(int folder_fd, const char* from, const char* to) {
  ++g_renames;
  if (g_fail_renames) {
    errno = EIO;
    return -1;
  }
  return ::renameat(folder_fd, from, folder_fd, to);
}

using velmor::testing::LogLines;

constexpr std::string_view kMetaLog = "velmor_desktop_lib::session::meta";

TEST(FinishRequest, EndsAtTheLastPieceAndCutsToTheEnd) {
  auto f = sample();
  f.pieces = {{Track::mic, 0, 0, 600'000}, {Track::mic, 1, 600'000, 5'000}, {Track::call, 0, 0, 605'000}};
  f.pauses = {{10'000, 20'000}};
  f.pause_open = 600'000;
  f.mute_timeline = {{1'000, 2'000}, {604'000, 700'000}, {605'000, 606'000}};
  f.gaps = {{300'000, 310'000, formats::GapWhy::sleep}};
  f.app_switches = {{310'000, formats::CallApp::meet, formats::Surface::browser}};
  f.input_device = "USB Headset";

  const auto r = finish_request(f, 1'000);
  EXPECT_EQ(r.ended_at, f.started_at + 605'000ms);
  EXPECT_EQ(r.meta.ended_at, r.ended_at);
  EXPECT_EQ(r.meta.started_at, f.started_at);
  EXPECT_FALSE(r.transcribe_on_device);
  EXPECT_EQ(r.pieces.mic, 2u);
  EXPECT_EQ(r.pieces.call, 1u);
  EXPECT_EQ(r.meta.pauses, (std::vector<formats::TimeSpan>{{10'000, 20'000}, {600'000, 605'000}}));
  EXPECT_EQ(r.meta.mute_timeline, (std::vector<formats::TimeSpan>{{1'000, 2'000}, {604'000, 605'000}}));
  EXPECT_EQ(r.meta.gaps, f.gaps);
  EXPECT_EQ(r.meta.app_switches, f.app_switches);
  EXPECT_EQ(r.meta.app, formats::CallApp::zoom);
  EXPECT_EQ(r.meta.app_surface, formats::Surface::desktop);
  EXPECT_EQ(r.meta.window_title, "Zoom Meeting");
  EXPECT_FALSE(r.meta.echo_cancelled);
  EXPECT_EQ(r.meta.input_device, "USB Headset");
  EXPECT_EQ(r.meta.os, f.os);

  // A later end wins over the pieces; a pause that opened at or after the end is left out.
  f.pause_open = 700'000;
  const auto later = finish_request(f, 700'000);
  EXPECT_EQ(later.ended_at, f.started_at + 700'000ms);
  EXPECT_EQ(later.meta.pauses, f.pauses);

  // Counts are one past the highest number; a track the recording lacks counts 0.
  f.tracks = {Track::mic};
  f.pieces = {{Track::mic, 4, 0, 1}, {Track::call, 7, 0, 1}};
  const auto mic_only = finish_request(f, 0);
  EXPECT_EQ(mic_only.pieces.mic, 5u);
  EXPECT_EQ(mic_only.pieces.call, 0u);
  f.pieces.clear();
  EXPECT_EQ(finish_request(f, 0).pieces.mic, 0u);
}

TEST(CreateRequest, CopiesTheFacts) {
  auto f = sample();
  f.private_ = true;
  const auto r = create_request(f);
  EXPECT_EQ(r.client_meeting_id, f.local_id);
  EXPECT_EQ(r.started_at, f.started_at);
  EXPECT_EQ(r.trigger, f.trigger);
  EXPECT_EQ(r.app, f.app);
  EXPECT_EQ(r.app_surface, f.surface);
  EXPECT_EQ(r.window_title, f.window_title);
  EXPECT_EQ(r.tracks, f.tracks);
  EXPECT_TRUE(r.private_);
  EXPECT_EQ(r.app_version, "1.4.0");
  EXPECT_EQ(r.os, f.os);
}

TEST(FactsFile, WritesReadsAndRemoves) {
  const auto queue = fresh_dir("facts");
  const auto f = sample();
  ASSERT_TRUE(write_facts(queue, f));
  const auto path = queue / f.local_id / "facts.json";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(*read_file(path), formats::write_recording_facts_pretty(f));
  EXPECT_EQ(read_facts(path), f);
  // Only facts.json is left in the folder: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  LogLines log;
  EXPECT_FALSE(read_facts(queue / "missing" / "facts.json"));
  ASSERT_TRUE(replace_file(path, "{\"localId\":1}"));
  EXPECT_FALSE(read_facts(path));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].target, kMetaLog);
  EXPECT_TRUE(log.entries()[0].message.starts_with("a facts file could not be read: invalid type: "))
      << log.entries()[0].message;

  remove_facts(queue, f.local_id);
  EXPECT_FALSE(std::filesystem::exists(path));
  remove_facts(queue, f.local_id);  // a missing file is no failure
  EXPECT_EQ(log.entries().size(), 1u);
  std::filesystem::remove_all(queue);
}

TEST(FactsFile, OnlyMeetingIdsBecomeFolders) {
  const auto queue = fresh_dir("ids");
  LogLines log;
  for (const std::string id :
       {"../escape", "", "0B7C4C1E-5D2A-4F0E-9A39-2F1D6F3B8C11", "a/b", "..",
        "0b7c4c1e-5d2a-4f0e-9a39-2f1d6f3b8c1", "0b7c4c1e-5d2a-4f0e-9a39-2f1d6f3b8c11/"}) {
    auto f = sample();
    f.local_id = id;
    EXPECT_FALSE(write_facts(queue, f)) << id;
    remove_facts(queue, id);
    EXPECT_FALSE(meeting_folder(queue, id)) << id;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(queue), {}), 0);
  EXPECT_FALSE(std::filesystem::exists(queue.parent_path() / "escape"));
  ASSERT_FALSE(log.entries().empty());
  for (const auto& line : log.entries()) {
    EXPECT_EQ(line.target, kMetaLog);
    EXPECT_EQ(line.message, "a meeting id that is not a lower-case uuid was refused as a folder name");
  }
  EXPECT_EQ(*meeting_folder(queue, "0b7c4c1e-5d2a-4f0e-9a39-2f1d6f3b8c11"),
            queue / "0b7c4c1e-5d2a-4f0e-9a39-2f1d6f3b8c11");
  std::filesystem::remove_all(queue);
}

TEST(FactsWriter, WritesChangesOnceAndRetriesAfterAFailure) {
  const auto queue = fresh_dir("writer");
  FactsWriter writer(queue, &counting_rename);
  auto f = sample();
  const auto path = queue / f.local_id / "facts.json";
  g_renames = 0;
  g_fail_renames = false;

  EXPECT_TRUE(writer.write(f));
  EXPECT_FALSE(writer.write(f));  // unchanged: no disk access
  EXPECT_EQ(g_renames, 1);
  const std::string first = *read_file(path);
  const std::string first_compact = formats::write_recording_facts_json(f);

  // A failed rename keeps the old complete file and the cached text, so the next write retries.
  LogLines log;
  f.pieces.push_back({Track::mic, 0, 0, 600'000});
  g_fail_renames = true;
  EXPECT_FALSE(writer.write(f));
  EXPECT_EQ(*read_file(path), first);
  EXPECT_EQ(writer.last_text(), first_compact);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].target, "velmor_desktop_lib::session::controller");
  EXPECT_TRUE(log.entries()[0].message.starts_with("the recording's facts could not be written: "))
      << log.entries()[0].message;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  g_fail_renames = false;
  EXPECT_TRUE(writer.write(f));  // the same facts as the failed write: written now
  EXPECT_EQ(read_facts(path), f);
  EXPECT_EQ(g_renames, 3);
  EXPECT_EQ(log.lines().back(), "the recording's facts are written again");

  writer.forget();
  EXPECT_TRUE(writer.write(f));
  std::filesystem::remove_all(queue);
}

// A disk that stays full fails the write at every event, four times a second with the tick: one
// line when the failures start, one when they end, and the same again for a later run of failures.
TEST(FactsWriter, LogsARunOfFailuresOnceWhenItStartsAndOnceWhenItEnds) {
  const auto queue = fresh_dir("writer-run");
  FactsWriter writer(queue, &counting_rename);
  auto f = sample();
  LogLines log;
  for (int run = 0; run < 2; ++run) {
    g_fail_renames = true;
    for (int event = 0; event < 180; ++event) {
      f.pieces.push_back({Track::mic, static_cast<std::uint32_t>(f.pieces.size()), 0, 1'000});
      EXPECT_FALSE(writer.write(f));
    }
    g_fail_renames = false;
    EXPECT_TRUE(writer.write(f));
    EXPECT_FALSE(writer.write(f)) << "unchanged facts are not written again";
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int run = 0; run < 2; ++run) {
    EXPECT_TRUE(lines[2 * run].starts_with("the recording's facts could not be written: ")) << lines[2 * run];
    EXPECT_EQ(lines[2 * run + 1], "the recording's facts are written again");
  }
  std::filesystem::remove_all(queue);
}

}  // namespace
}  // namespace velmor::session::meta

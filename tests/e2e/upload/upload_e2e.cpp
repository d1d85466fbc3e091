// A meeting recorded by the real piece writer travels through the real journal and upload
// worker to a devserver over HTTP: without faults, while the server fails at random, and after
// recorders that were killed at random moments, some of them after a pause. A meeting discarded
// while the journal could not write never reaches the devserver, through a restart. The harness
// gives it a temp folder (HOME and the XDG folders inside) and the devserver in this process, on a
// free port, removed at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/token_source.h"
#include "endpoints/url.h"
#include "pieces/opus_ogg.h"
#include "pieces/recover.h"
#include "pieces/writer.h"
#include "queue/db.h"
#include "queue/files.h"
#include "queue/queue.h"
#include "queue/worker.h"
#include "queue/worker_steps.h"
#include "session/controller.h"
#include "session/real_parts.h"
#include "session/testing/fakes.h"
#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/meeting_request.h"
#include "tests/e2e/lib/run_scenarios.h"
#include "tools/devserver/devserver.h"
#include "util/clock.h"
#include "util/uuid.h"

extern char** environ;

namespace velmor {
namespace {

namespace fs = std::filesystem;
using capture::Track;
using pieces::ClosedPiece;
using pieces::writer::PieceWriter;
using pieces::writer::WriterSettings;

constexpr const char* kUser = "u-e2e";
constexpr std::uint32_t kRate = 48'000;
constexpr std::uint64_t kChunkMs = 20;

// Short waits everywhere, so a meeting with failures is through in seconds.
const queue::BackOff kShortBackOff{std::chrono::milliseconds(20), std::chrono::milliseconds(100)};
const queue::worker::LoopTiming kShortLoop{std::chrono::milliseconds(50), std::chrono::milliseconds(600'000),
                                           std::chrono::milliseconds(10)};

capture::AudioChunk tone_chunk(Track track, std::uint64_t captured_at_ms) {
  capture::AudioChunk chunk;
  chunk.track = track;
  chunk.captured_at_ms = captured_at_ms;
  chunk.sample_rate = kRate;
  const std::size_t count = kChunkMs * kRate / 1000;
  const double hz = track == Track::mic ? 440.0 : 660.0;
  const std::uint64_t first = captured_at_ms * kRate / 1000;
  chunk.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    chunk.samples[i] = static_cast<float>(
        0.4 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(first + i) / kRate));
  }
  return chunk;
}

struct Tokens final : api::AccessTokenSource {
  std::string token;
  Result<std::string, api::ApiError> access_token() override { return token; }
  Result<std::string, api::ApiError> access_token_for(const std::string& user_id) override {
    if (user_id != kUser)
      return unexpected(api::local_error("other_account", "another account is signed in"));
    return token;
  }
  Result<void, api::ApiError> refresh_access_token(const std::string&) override {
    return unexpected(api::local_error("unauthenticated", "no refresh in this test"));
  }
};

class UploadE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario_ = std::make_unique<e2e::Scenario>(e2e::ScenarioOptions{});
    ASSERT_TRUE(scenario_->ok()) << scenario_->failure();
    dir_ = scenario_->root();
    devserver::Options server_options;
    server_options.data_dir = dir_ / "server";
    std::string failure;
    server_ = e2e::start_devserver_in_process(server_options, &failure);
    ASSERT_TRUE(server_) << failure;
    tokens_->token = server_->sign_in(kUser).access_token;
    api::client::Options options;
    options.request_timeout = std::chrono::milliseconds(5'000);
    options.upload_timeout = std::chrono::milliseconds(5'000);
    options.connect_timeout = std::chrono::milliseconds(2'000);
    api_ = api::client::ApiClient::create(
        endpoints::Url::parse(server_->address())->with_segments({"api", "device", "v1"}),
        e2e::kScenarioAppVersion, tokens_, options);
  }
  void TearDown() override {
    stop_worker();
    queue_.reset();
    api_.reset();
    if (server_) server_->stop();
    scenario_.reset();
  }

  fs::path journal() const { return dir_ / "queue.sqlite3"; }
  fs::path folder() const { return dir_ / "queue"; }

  void open_queue(std::shared_ptr<api::DeviceApi> api) {
    queue_.reset();
    auto opened = queue::db::open(journal(), folder(), std::move(api), std::make_shared<SystemClock>(), kUser,
                                  kShortBackOff);
    ASSERT_TRUE(opened) << opened.error().text();
    queue_ = *opened;
  }

  // Records `ms` of tone on both tracks into the meeting's folder and journals each piece.
  std::vector<ClosedPiece> record(const std::string& id, std::uint64_t ms, std::uint64_t piece_ms) {
    const std::vector<Track> tracks{Track::mic, Track::call};
    const std::uint64_t origin = 1'000'000;
    auto writer = PieceWriter::create(queue_->meeting_folder(id).value(), tracks, origin,
                                      WriterSettings{.piece_length_ms = piece_ms}, 0);
    EXPECT_TRUE(writer) << (writer ? "" : writer.error().text());
    if (!writer) return {};
    std::vector<ClosedPiece> all;
    auto keep = [&](std::vector<ClosedPiece> closed) {
      for (auto& piece : closed) {
        auto added = queue_->add_piece(id, piece);
        EXPECT_TRUE(added) << added.error().text();
        all.push_back(std::move(piece));
      }
    };
    for (std::uint64_t at = 0; at < ms; at += kChunkMs) {
      for (Track track : tracks) {
        auto closed = writer->write_chunk(tone_chunk(track, origin + at));
        EXPECT_TRUE(closed) << (closed ? "" : closed.error().text());
        if (closed) keep(std::move(*closed));
      }
    }
    auto closed = std::move(*writer).close(ms);
    EXPECT_TRUE(closed) << (closed ? "" : closed.error().text());
    if (closed) keep(std::move(*closed));
    return all;
  }

  formats::FinishRequest finish_for(const std::vector<queue::PieceRow>& pieces) {
    formats::FinishRequest finish;
    finish.ended_at = UtcTime(std::chrono::seconds(1'767'225'660));
    for (const auto& piece : pieces) {
      auto& count = piece.track == Track::call ? finish.pieces.call : finish.pieces.mic;
      count = std::max(count, piece.n + 1);
    }
    return finish;
  }

  void start_worker() {
    auto runner = queue::worker::device_step_runner(*queue_, api_);
    queue::worker::CurrentAccount current = [] {
      return std::optional<queue::Account>({kUser, "e2e@example.com"});
    };
    worker_ = std::jthread([this, runner, current](std::stop_token stop) {
      queue::worker::run(stop, *queue_, current, runner, kShortLoop);
    });
  }
  void stop_worker() {
    if (!worker_.joinable()) return;
    worker_.request_stop();
    if (queue_) queue_->wake();
    worker_.join();
  }

  // Until the meeting is done; otherwise tells where it stands.
  ::testing::AssertionResult wait_done(const std::string& id, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto info = queue_->meeting(id);
      if (info && *info && (*info)->state == queue::MeetingState::done) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto failure = ::testing::AssertionFailure();
    auto found = queue_->meeting(id);
    if (!found) return failure << "the journal could not be read: " << found.error().text();
    if (!*found) return failure << "the meeting is gone from the journal";
    const auto& info = *found;
    failure << "meeting in state " << queue::db::state_name(info->state) << ", held "
            << info->held.value_or("-") << ", last error " << info->last_error.value_or("-")
            << ", finish sent " << info->finish_sent;
    if (auto hold = queue_->hold()) failure << ", the queue is held";
    for (const auto& piece : queue_->meeting_pieces(id)) {
      if (piece.state == queue::db::PieceState::confirmed) continue;
      failure << "\n  piece " << queue::db::track_text(piece.track) << " " << piece.n << " held "
              << piece.held.value_or("-") << " last error " << piece.last_error.value_or("-");
    }
    return failure;
  }

  // The server holds exactly these pieces, byte for byte, in one meeting.
  void expect_stored(const std::vector<queue::PieceRow>& pieces) {
    const fs::path meetings = dir_ / "server" / "meetings";
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(meetings)) folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), 1u) << "the meeting was created more than once";
    std::set<std::string> want;
    for (const auto& piece : pieces) {
      const std::string name =
          std::string(queue::db::track_text(piece.track)) + "-" + std::to_string(piece.n) + ".ogg";
      want.insert(name);
      const fs::path stored = folders[0] / "pieces" / name;
      ASSERT_TRUE(fs::exists(stored)) << name;
      auto hash = queue::worker::file_sha256(stored);
      ASSERT_TRUE(hash) << name;
      EXPECT_EQ(*hash, piece.sha256) << name;
      EXPECT_EQ(fs::file_size(stored), piece.bytes) << name;
    }
    std::set<std::string> have;
    for (const auto& entry : fs::directory_iterator(folders[0] / "pieces"))
      have.insert(entry.path().filename());
    EXPECT_EQ(have, want);
    EXPECT_TRUE(fs::exists(folders[0] / "finish.json"));
  }

  // How often the server confirmed a piece (answered the confirmation with 200).
  int successful_confirms() {
    int count = 0;
    std::ifstream log(dir_ / "server" / "requests.jsonl");
    for (std::string line; std::getline(log, line);) {
      if (line.find("/pieces/confirm\"") != std::string::npos &&
          line.find("\"status\":200") != std::string::npos)
        ++count;
    }
    return count;
  }

  // How many requests the server answered with a 5xx or a 429.
  int failed_answers() {
    int count = 0;
    std::ifstream log(dir_ / "server" / "requests.jsonl");
    for (std::string line; std::getline(log, line);) {
      if (line.find("\"status\":5") != std::string::npos || line.find("\"status\":429") != std::string::npos)
        ++count;
    }
    return count;
  }

  void expect_cleaned_up(const std::string& id) {
    EXPECT_FALSE(fs::exists(queue_->meeting_folder(id).value())) << "the meeting's folder is left";
    for (const auto& piece : queue_->meeting_pieces(id)) {
      EXPECT_EQ(piece.state, queue::db::PieceState::confirmed);
      EXPECT_FALSE(fs::exists(piece.path)) << piece.path;
    }
  }

  std::unique_ptr<e2e::Scenario> scenario_;
  fs::path dir_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
  std::shared_ptr<api::client::ApiClient> api_;
  std::shared_ptr<queue::Queue> queue_;
  std::jthread worker_;
};

TEST_F(UploadE2e, ARecordedMeetingIsUploadedConfirmedFinishedAndCleanedUp) {
  open_queue(api_);
  const std::string id = uuid_v4();
  ASSERT_TRUE(queue_->add_meeting(queue::NewMeeting{id, kUser, e2e::two_track_meeting(id)}));
  auto written = record(id, 3'000, 1'000);
  ASSERT_GE(written.size(), 6u);
  auto rows = queue_->meeting_pieces(id);
  ASSERT_EQ(rows.size(), written.size());
  for (const auto& piece : written) {
    auto hash = queue::worker::file_sha256(piece.path);
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, piece.sha256) << piece.path;
  }
  ASSERT_TRUE(queue_->close_meeting(id, finish_for(rows)));

  start_worker();
  ASSERT_TRUE(wait_done(id, std::chrono::seconds(30)));
  stop_worker();
  expect_stored(rows);
  expect_cleaned_up(id);
  EXPECT_EQ(successful_confirms(), static_cast<int>(rows.size()));
}

TEST_F(UploadE2e, RandomServerFailuresStillEndInOneCompleteMeeting) {
  open_queue(api_);
  const std::string id = uuid_v4();
  ASSERT_TRUE(queue_->add_meeting(queue::NewMeeting{id, kUser, e2e::two_track_meeting(id)}));
  record(id, 4'000, 500);
  auto rows = queue_->meeting_pieces(id);
  ASSERT_GE(rows.size(), 16u);
  ASSERT_TRUE(queue_->close_meeting(id, finish_for(rows)));

  // For a while, many requests meet a 5xx, a 429 or a connection that drops mid-answer.
  std::atomic<bool> faulting{true};
  std::atomic<int> injected{0};
  // The first requests always meet a fault, however fast the worker gets through the rest.
  for (int i = 0; i < 6; ++i) {
    devserver::Fault fault;
    fault.status = i % 2 ? 429 : 503;
    fault.code = i % 2 ? "rate_limited" : "unavailable";
    if (i % 2) fault.retry_after = 0.05;
    server_->add_fault(fault);
    ++injected;
  }
  const std::uint32_t seed = e2e::run_seed();
  std::thread injector([&, seed] {
    std::mt19937 random(seed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3'000);
    while (std::chrono::steady_clock::now() < until) {
      devserver::Fault fault;
      switch (random() % 5) {
        case 0:
          fault.status = 500;
          fault.code = "internal";
          break;
        case 1:
          fault.status = 503;
          fault.code = "unavailable";
          break;
        case 2:
          fault.status = 502;
          fault.body = "<html>bad gateway</html>";
          fault.content_type = "text/html";
          break;
        case 3:
          fault.status = 429;
          fault.code = "rate_limited";
          fault.retry_after = 0.05;
          break;
        default:
          fault.kind = devserver::Fault::Kind::drop;
          fault.announce = 4096;
          break;
      }
      server_->add_fault(fault);
      ++injected;
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 60));
    }
    server_->clear_faults();
    faulting = false;
  });
  start_worker();
  const bool done = wait_done(id, std::chrono::seconds(40));
  injector.join();
  EXPECT_FALSE(faulting);
  ASSERT_TRUE(done);
  stop_worker();
  EXPECT_GT(injected.load(), 30);
  EXPECT_GT(failed_answers(), 5) << "the faults never reached the worker";
  expect_stored(rows);
  expect_cleaned_up(id);
  // Each piece was confirmed once: the server never took a piece a second time.
  EXPECT_EQ(successful_confirms(), static_cast<int>(rows.size()));
}

// ---- the crash test ----------------------------------------------------------------------------

// Long enough that a kill can find audio pages of the open piece on disk (a page holds 1 s, and the
// gate holds back 1.5 s), so both repairs occur: a cut back to the last good page, and silence in
// place of a piece without an audio page.
constexpr std::uint64_t kCrashPieceMs = 4'000;
constexpr std::uint64_t kHoldBackMs = 1'500;
constexpr std::uint64_t kPauseMs = 5'000;

// The recorder's lines: "<track> <n>" once a piece is journalled; "-1 0" when it is ready; "-2 <k>"
// when the open pieces hold 2 s of audio on disk; "-3 0" once it has paused and resumed.
void tell(int fd, long long first, long long second) {
  const std::string line = std::to_string(first) + " " + std::to_string(second) + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(8);
}

// The recorder of the crash test, run as a child process: opens the journal, goes on with the
// meeting after the highest piece number it knows, and writes tone into pieces until killed. With
// `pause`, it pauses once, 2 s into its first piece, and resumes 5 s later.
int record_until_killed(const fs::path& dir, const std::string& id, bool pause) {
  auto opened =
      queue::db::open(dir / "queue.sqlite3", dir / "queue", nullptr, std::make_shared<SystemClock>(), kUser);
  if (!opened) return 3;
  auto queue = *opened;
  if (queue->knows_meeting(id) == queue::MeetingKnown::no &&
      !queue->add_meeting(queue::NewMeeting{id, kUser, e2e::two_track_meeting(id)}))
    return 4;
  std::uint32_t first = 0;
  for (const auto& piece : queue->meeting_pieces(id)) first = std::max(first, piece.n + 1);
  const std::vector<Track> tracks{Track::mic, Track::call};
  const std::uint64_t origin = 1'000'000;
  auto folder = queue->meeting_folder(id);
  if (!folder) return 9;
  auto writer =
      PieceWriter::create(*folder, tracks, origin, WriterSettings{.piece_length_ms = kCrashPieceMs}, first);
  if (!writer) return 5;
  const auto journal = [&](const std::vector<ClosedPiece>& closed) {
    for (const auto& piece : closed) {
      if (!queue->add_piece(id, piece)) ::_exit(7);
      // Told only once the journal has it: the parent holds the journal to every piece told.
      tell(1, static_cast<int>(piece.track), piece.n);
    }
  };
  // Ready: the parent's clock for the kill starts now.
  tell(1, -1, 0);
  std::uint64_t grid = 0;  // where the pieces' cuts start counting: the start, or the resume
  std::optional<std::uint64_t> told_progress;
  bool paused = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::uint64_t at = 0; std::chrono::steady_clock::now() < until; at += kChunkMs) {
    // About ten times faster than a real recording: a few pieces per run, so the upload is short.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (Track track : tracks) {
      auto closed = writer->write_chunk(tone_chunk(track, origin + at));
      if (!closed) return 6;
      journal(*closed);
    }
    // How far the open piece is encoded: the gate releases audio 1.5 s after it came in.
    const std::uint64_t written = at + kChunkMs - grid;
    if (written < kHoldBackMs) continue;
    const std::uint64_t piece = (written - kHoldBackMs) / kCrashPieceMs;
    if ((written - kHoldBackMs) % kCrashPieceMs < 2'000 || told_progress == piece) continue;
    told_progress = piece;
    if (pause && !paused) {
      auto closed = writer->pause_at(at + kChunkMs);
      if (!closed) return 6;
      journal(*closed);
      at += kPauseMs;
      writer->resume_at(at + kChunkMs);
      grid = at + kChunkMs;
      told_progress.reset();
      paused = true;
      tell(1, -3, 0);
    } else {
      tell(1, -2, static_cast<long long>(piece));
    }
  }
  return 0;
}

// The recorder's standard output goes to `out`.
pid_t spawn_recorder(const fs::path& dir, const std::string& id, int out, bool pause) {
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string flag = "--record-until-killed";
  std::string dir_text = dir.string();
  std::string id_text = id;
  std::string mode = pause ? "pause" : "run";
  char* argv[] = {self.data(), flag.data(), dir_text.data(), id_text.data(), mode.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The recorder's lines read so far, as (first, second) numbers.
std::vector<std::pair<long long, long long>> parsed(const std::string& text) {
  std::vector<std::pair<long long, long long>> lines;
  std::istringstream in(text);
  long long first = 0;
  long long second = 0;
  while (in >> first >> second) lines.emplace_back(first, second);
  return lines;
}

// Reads the recorder's pipe into `text` until `enough` holds for its lines or the pipe ends.
template <class Enough>
void wait_lines(int in, std::string& text, Enough enough) {
  char buffer[256];
  while (!enough(parsed(text.substr(0, text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1)))) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got <= 0) return;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::size_t count_of(const std::vector<std::pair<long long, long long>>& lines, long long kind) {
  return static_cast<std::size_t>(std::ranges::count_if(
      lines, [&](const auto& line) { return kind >= 0 ? line.first >= 0 : line.first == kind; }));
}

// The pieces the dead recorder told about, after what was read already.
std::set<std::pair<int, std::uint32_t>> told_pieces(int in, std::string text) {
  char buffer[4096];
  for (ssize_t got; (got = ::read(in, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  std::set<std::pair<int, std::uint32_t>> told;
  for (const auto& [track, n] : parsed(text)) {
    if (track >= 0) told.insert({static_cast<int>(track), static_cast<std::uint32_t>(n)});
  }
  return told;
}

TEST_F(UploadE2e, RecordersKilledAtRandomLoseNothingCommittedAndTheMeetingStillArrives) {
  const std::string id = uuid_v4();
  std::mt19937 random(e2e::run_seed());
  std::map<std::pair<int, std::uint32_t>, std::string> committed;  // (track, n) -> sha256
  int cut_back = 0;                                                // repaired to their last good page
  int silenced = 0;  // without an audio page: replaced by silence
  std::size_t told_total = 0;
  constexpr int kRuns = 24;
  for (int run = 0; run < kRuns; ++run) {
    queue_.reset();
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Each sixth recorder dies while it starts (opening the journal, say). The others die right
    // after journalling a piece, when the open pieces hold audio pages, right after a pause, with
    // audio pages after a pause, or at a random moment.
    const int kind = run % 6;
    const pid_t child = spawn_recorder(dir_, id, pipe_ends[1], kind == 2 || kind == 3);
    ::close(pipe_ends[1]);
    ASSERT_GT(child, 0);
    std::string text;
    using Lines = std::vector<std::pair<long long, long long>>;
    switch (kind) {
      case 0: {
        const std::size_t pieces = 2 + random() % 3;
        wait_lines(pipe_ends[0], text, [&](const Lines& lines) { return count_of(lines, 0) >= pieces; });
        // The next pieces are open by then, their first page of audio still a second away.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      case 1:
        wait_lines(pipe_ends[0], text, [](const Lines& lines) { return count_of(lines, -2) >= 1; });
        break;
      case 2:
        wait_lines(pipe_ends[0], text, [](const Lines& lines) { return count_of(lines, -3) >= 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        break;
      case 3:
        wait_lines(pipe_ends[0], text,
                   [](const Lines& lines) { return count_of(lines, -3) >= 1 && count_of(lines, -2) >= 1; });
        break;
      case 4:
        wait_lines(pipe_ends[0], text, [&, lines_wanted = 1 + random() % 3](const Lines& lines) {
          return lines.size() >= lines_wanted;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        break;
      default:
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
        break;
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto told = told_pieces(pipe_ends[0], std::move(text));
    ::close(pipe_ends[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder ended by itself in run " << run << " with "
                                     << WEXITSTATUS(status);

    open_queue(nullptr);
    auto integrity = queue_->with_journal([](queue::sqlite::Connection& db) -> std::string {
      auto statement = db.prepare("PRAGMA integrity_check");
      if (!statement) return "cannot prepare";
      auto row = statement->step();
      if (!row || !*row) return "no answer";
      auto text = statement->optional_text(0);
      return text && *text ? **text : "no text";
    });
    ASSERT_EQ(integrity, "ok") << "run " << run;

    // Every piece journalled before is still there, its file untouched.
    auto rows = queue_->meeting_pieces(id);
    std::set<std::pair<int, std::uint32_t>> journalled;
    for (const auto& piece : rows) {
      journalled.insert({static_cast<int>(piece.track), piece.n});
      auto hash = queue::worker::file_sha256(piece.path);
      ASSERT_TRUE(hash) << piece.path << " in run " << run;
      EXPECT_EQ(*hash, piece.sha256) << piece.path << " in run " << run;
    }
    for (const auto& [key, sha] : committed) {
      ASSERT_TRUE(journalled.count(key)) << "piece " << key.second << " was lost in run " << run;
    }
    for (const auto& key : told) {
      ASSERT_TRUE(journalled.count(key)) << "journalled piece " << key.second << " was lost in run " << run;
    }
    told_total += told.size();

    // The pieces the kill left open (or closed but not yet journalled) are repaired and journalled.
    for (Track track : {Track::mic, Track::call}) {
      const fs::path track_folder =
          queue_->meeting_folder(id).value() / std::string(capture::track_name(track));
      if (!fs::is_directory(track_folder)) continue;
      for (const auto& entry : fs::directory_iterator(track_folder)) {
        auto n = pieces::writer::parse_piece_number(entry.path().filename().string());
        if (!n || journalled.count({static_cast<int>(track), *n})) continue;
        auto scanned = pieces::recover::scan(entry.path());
        ASSERT_TRUE(scanned) << scanned.error().text();
        pieces::recover::RepairedPiece piece;
        if (const auto* kept = std::get_if<pieces::recover::RepairedPiece>(&*scanned)) {
          piece = *kept;
          // The silent replacement is 20 ms; a page of audio is 1 s.
          ++(piece.duration_ms > 20 ? cut_back : silenced);
        } else {
          ++silenced;
          auto silent =
              pieces::recover::rewrite_silent(entry.path(), pieces::opus_ogg::piece_serial(track, *n));
          ASSERT_TRUE(silent) << silent.error().text();
          piece = *silent;
        }
        auto hash = queue::worker::file_sha256(entry.path());
        ASSERT_TRUE(hash);
        EXPECT_EQ(*hash, piece.sha256);
        EXPECT_EQ(fs::file_size(entry.path()), piece.bytes);
        ASSERT_TRUE(queue_->add_piece(id, ClosedPiece{track, *n, entry.path(), piece.bytes, piece.sha256,
                                                      *n * kCrashPieceMs, piece.duration_ms}));
      }
    }
    for (const auto& piece : queue_->meeting_pieces(id))
      committed[{static_cast<int>(piece.track), piece.n}] = piece.sha256;
  }
  std::printf("repairs after the kills: %d cut back to their last good page, %d replaced by silence\n",
              cut_back, silenced);
  EXPECT_GT(cut_back, 0) << "no kill ever left an audio page of an open piece";
  EXPECT_GT(silenced, 0) << "no kill ever left a piece without an audio page";
  EXPECT_GT(told_total, 0u) << "no recorder ever journalled a piece";
  ASSERT_FALSE(committed.empty());

  open_queue(api_);
  auto rows = queue_->meeting_pieces(id);
  ASSERT_EQ(rows.size(), committed.size());
  ASSERT_TRUE(queue_->close_meeting(id, finish_for(rows)));
  start_worker();
  ASSERT_TRUE(wait_done(id, std::chrono::seconds(40)));
  stop_worker();
  expect_stored(rows);
  expect_cleaned_up(id);
}

// ---- a discard that the journal refused at first --------------------------------------------------

// The first run records with the network down and discards the meeting while another program holds
// the journal's write lock. The next start's worker gets a pass before the recovery and one after:
// the discarded audio never reaches the server, and its folder goes.
TEST_F(UploadE2e, ADiscardTheJournalRefusedAtFirstNeverReachesTheServerThroughARestart) {
  const auto controller_on = [](std::shared_ptr<queue::Queue> queue,
                                std::shared_ptr<session::testing::FakeMic> mic,
                                std::shared_ptr<ManualClock> clock, const fs::path& folder) {
    session::controller::ControllerInputs in;
    in.machine.user_id = kUser;
    in.machine.app_version = e2e::kScenarioAppVersion;
    in.machine.policy.mode = formats::RecordMode::manual;
    in.queue_folder = folder;
    in.clock = std::move(clock);
    in.queue = session::journal_port(std::move(queue));
    in.mic = std::move(mic);
    in.call = std::make_shared<session::testing::FakeCall>();
    in.mute_readers = std::make_shared<session::testing::FakeMuteReaders>();
    in.ask_window = std::make_shared<session::testing::FakeAskWindow>();
    in.open_writer = session::piece_writer_opener();
    in.repair = session::piece_file_repair();
    in.free_space = [] { return std::optional<std::uint64_t>(1ULL << 40); };
    return std::make_unique<session::controller::SessionController>(std::move(in));
  };
  constexpr std::uint64_t kT0 = 5'000'000;
  auto clock = std::make_shared<ManualClock>(kT0, UtcTime(std::chrono::seconds(1'767'225'600)));
  auto mic = std::make_shared<session::testing::FakeMic>();

  open_queue(api_);
  // Refused at once while the lock is held, rather than after the journal's usual wait.
  queue_->with_journal([](queue::sqlite::Connection& c) { return c.exec("PRAGMA busy_timeout = 0"); });
  auto controller = controller_on(queue_, mic, clock, folder());
  controller->feed(session::event::RecordNow{});
  const auto* recording = session::machine::current_recording(controller->machine());
  ASSERT_NE(recording, nullptr);
  const std::string id = recording->facts.local_id;
  ASSERT_TRUE(mic->source.sink);
  for (std::uint64_t at = 0; at < 3'000; at += kChunkMs)
    (*mic->source.sink)(tone_chunk(Track::mic, kT0 + at));
  clock->set_mono_ms(kT0 + 3'000);
  controller->feed(session::event::Control{kT0 + 3'000, session::ControlKind::Pause});
  ASSERT_EQ(queue_->meeting_pieces(id).size(), 1u);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(journal().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  controller->feed(session::event::Discard{});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  auto refused = queue_->meeting(id);
  ASSERT_TRUE(refused && *refused) << "the journal took the discard at once";
  controller.reset();

  // The next start.
  open_queue(api_);
  auto runner = queue::worker::device_step_runner(*queue_, api_);
  queue::worker::CurrentAccount current = [] {
    return std::optional<queue::Account>({kUser, "e2e@example.com"});
  };
  queue::worker::run_pass(*queue_, current, runner);
  controller = controller_on(queue_, mic, clock, folder());
  controller->recover_journal();
  for (int pass = 0; pass < 3; ++pass) queue::worker::run_pass(*queue_, current, runner);

  auto row = queue_->meeting(id);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value()) << "the discarded meeting is still in the journal";
  EXPECT_FALSE(fs::exists(folder() / id)) << "the discarded audio is left on disk";
  EXPECT_FALSE(fs::exists(dir_ / "server" / "meetings") && !fs::is_empty(dir_ / "server" / "meetings"))
      << "the discarded meeting reached the server";
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--record-until-killed") {
    return velmor::record_until_killed(argv[2], argv[3], std::string(argv[4]) == "pause");
  }
  return velmor::e2e::run_scenarios(argc, argv);
}

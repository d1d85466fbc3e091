// Scenario: the transcription road, recording to delivered transcripts, run by the road program
// (velmor-transcribe-road: the real journal, piece writer, upload worker and on-device transcription
// with the stand-in speech program as the Core ML helper). The harness gives each test a temporary
// HOME with the XDG folders inside and the devserver program on a free port; the shared seeding
// puts a tiny WhisperKit model in the test HOME's Hugging Face cache, state.json with that model in
// use and its check passed, and the account's settings (transcripts on this computer, English).
// The speech is espeak-ng's, made once per run of this program in a temporary folder removed at the
// end. One test runs the road once; the other kills it with SIGKILL at moments drawn from the
// printed seed (VELMOR_E2E_SEED replays them) and starts it again until the job is delivered.
// Every process started is stopped by its pid; the helper processes are found by their program
// and the test HOME in their environment, so other tests on this computer never count.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/json/record.h"
#include "formats/transcription.h"
#include "paths/paths.h"
#include "queue/worker.h"
#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/transcription_seed.h"
#include "transcribe/whisper.h"
#include "util/uuid.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kUser = "u-transcribe";

// ---- the speech, made once per run of this program -------------------------------------------

class SpeechCache {
 public:
  ~SpeechCache() {
    std::error_code error;
    if (!dir_.empty()) fs::remove_all(dir_, error);
  }
  // Raw 48 kHz 16-bit mono: the sentence spoken again and again for `seconds`.
  fs::path track(const std::string& name, const std::string& text, int seconds) {
    const fs::path out = dir() / (name + "-" + std::to_string(seconds) + ".raw");
    if (fs::exists(out)) return out;
    const fs::path spoken = dir() / (name + ".wav");
    if (!fs::exists(spoken) && e2e::run({"espeak-ng", "-s", "150", "-w", spoken.string(), text}) != 0)
      return {};
    if (e2e::run({"sox",
                  spoken.string(),
                  "-r",
                  "48000",
                  "-c",
                  "1",
                  "-b",
                  "16",
                  "-e",
                  "signed-integer",
                  "-t",
                  "raw",
                  out.string(),
                  "pad",
                  "0",
                  "0.8",
                  "repeat",
                  "60",
                  "trim",
                  "0",
                  std::to_string(seconds)}) != 0)
      return {};
    return out;
  }

 private:
  const fs::path& dir() {
    if (dir_.empty()) {
      std::string pattern = (fs::temp_directory_path() / "velmor-speech-XXXXXX").string();
      if (::mkdtemp(pattern.data())) dir_ = pattern;
    }
    return dir_;
  }
  fs::path dir_;
};

SpeechCache& speech() {
  static SpeechCache cache;
  return cache;
}

const char* kMicText = "Thank you, I can hear you well. The numbers for the second quarter look fine to me.";
const char* kCallText = "Good morning everyone. Let us go through the quarterly numbers before the break.";

// ---- what the tests read ------------------------------------------------------------------------

// The stand-in helper processes of this test: the program, with the test HOME in its environment.
std::map<pid_t, pid_t> helper_processes(const fs::path& home) {  // pid -> parent pid
  std::map<pid_t, pid_t> out;
  std::error_code error;
  const fs::path program = fs::canonical(e2e::speech_helper_program(), error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    if (fs::read_symlink(entry.path() / "exe", ignored) != program) continue;
    const std::string environ = e2e::read_text(entry.path() / "environ");
    if (environ.find(std::string("HOME=") + home.string() + '\0') == std::string::npos) continue;
    // A zombie has ended: only its entry waits for a parent to collect it.
    const std::string stat = e2e::read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::istringstream rest(stat.substr(close + 4));
    pid_t parent = 0;
    rest >> parent;
    out[std::stoi(name)] = parent;
  }
  return out;
}

std::vector<std::string> files_with_extension(const fs::path& folder, const std::string& extension) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == extension) out.push_back(entry.path().filename());
  }
  return out;
}

struct JournalPiece {
  std::string track;
  std::uint32_t n = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t duration_ms = 0;
  std::string sha256;
};

// The upload journal's pieces of the meeting, read-only.
std::vector<JournalPiece> journal_pieces(const fs::path& file) {
  std::vector<JournalPiece> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* row = nullptr;
    if (sqlite3_prepare_v2(
            db, "SELECT track, n, start_offset_ms, duration_ms, sha256 FROM pieces ORDER BY track, n", -1,
            &row, nullptr) == SQLITE_OK) {
      while (sqlite3_step(row) == SQLITE_ROW) {
        out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(row, 0)),
                       static_cast<std::uint32_t>(sqlite3_column_int(row, 1)),
                       static_cast<std::uint64_t>(sqlite3_column_int64(row, 2)),
                       static_cast<std::uint64_t>(sqlite3_column_int64(row, 3)),
                       reinterpret_cast<const char*>(sqlite3_column_text(row, 4))});
      }
    }
    sqlite3_finalize(row);
  }
  sqlite3_close(db);
  return out;
}

// How many transcripts of a track the devserver accepted.
int accepted_transcripts(const fs::path& devserver, const std::string& track) {
  int count = 0;
  std::istringstream lines(e2e::read_text(devserver / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const auto request = Json::parse(line, nullptr, false);
    if (request.is_object() && request.value("method", "") == "PUT" &&
        request.value("path", "").ends_with("/transcripts/" + track) && request.value("status", 0) == 200)
      ++count;
  }
  return count;
}

class TranscribeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = e2e::transcription_unqualified())
      GTEST_SKIP() << "this computer cannot transcribe: " << *why;
    scenario_ = std::make_unique<e2e::Scenario>(e2e::ScenarioOptions{.devserver = true});
    ASSERT_TRUE(scenario_->ok()) << scenario_->failure();
    data_ = scenario_->data_home() / paths::kAppId;
    std::string failure;
    ASSERT_TRUE(e2e::seed_account_settings(scenario_->devserver_port(), &failure)) << failure;
    auto seeded = e2e::seed_device_transcription(scenario_->home(), data_, &failure);
    ASSERT_TRUE(seeded) << failure;
    meeting_ = uuid_v4();
  }

  void TearDown() override {
    if (driver_ > 0) e2e::stop(driver_, 5s);
    if (HasFailure() && scenario_) {
      for (const auto& log : logs_) std::cout << log.filename() << ":\n" << e2e::read_text(log) << "\n";
    }
    scenario_.reset();
  }

  // Starts the road program; its output goes to a log file of its own. Without a whisper.cpp model
  // the stand-in speech program listens, as the Core ML helper.
  pid_t start_driver(double chunk_sec, std::optional<std::pair<fs::path, fs::path>> record,
                     const fs::path& whisper_model = {}) {
    std::vector<std::string> argv{
        VELMOR_E2E_ROAD, "--data",    data_.string(), "--server",    scenario_->devserver_address(), "--user",
        kUser,           "--meeting", meeting_,       "--chunk-sec", std::to_string(chunk_sec)};
    if (record) argv.insert(argv.end(), {"--record", record->first.string(), record->second.string()});
    e2e::SpawnOptions options;
    if (whisper_model.empty())
      options.env = {{"VELMOR_COREML_HELPER", e2e::speech_helper_program().string()}};
    else {
      argv.insert(argv.end(), {"--whisper-model", whisper_model.string()});
      // OpenMP's threads spin while they wait, which a busy machine turns into minutes.
      options.env = {{"OMP_WAIT_POLICY", "passive"}};
    }
    options.log = scenario_->root() / ("road-" + std::to_string(logs_.size()) + ".log");
    logs_.push_back(options.log);
    driver_ = e2e::spawn(argv, options).pid;
    return driver_;
  }
  bool said(const std::string& line) const {
    return e2e::read_text(logs_.back()).find(line + "\n") != std::string::npos;
  }

  fs::path jobs() const { return data_ / "transcribe" / "jobs"; }
  fs::path coreml() const { return data_ / "transcribe" / "coreml"; }

  // The meeting's one folder at the devserver.
  fs::path stored_meeting() const {
    std::vector<fs::path> folders;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(scenario_->devserver_data() / "meetings", error))
      folders.push_back(entry.path());
    EXPECT_EQ(folders.size(), 1u) << "the meeting is at the devserver " << folders.size() << " times";
    return folders.empty() ? fs::path() : folders.front();
  }

  // Each track's transcript at the devserver against the uploaded pieces; answers its segments.
  std::map<std::string, Json> expect_transcripts(const std::string& engine_model,
                                                 const std::string& provider = "whisperkit") {
    std::map<std::string, Json> out;
    const fs::path meeting = stored_meeting();
    const auto finish = Json::parse(e2e::read_text(meeting / "finish.json"), nullptr, false);
    EXPECT_EQ(finish.value("transcribeOnDevice", false), true) << finish.dump();
    const auto pieces = journal_pieces(data_ / "queue.sqlite3");
    for (const std::string track : {"mic", "call"}) {
      SCOPED_TRACE(track);
      const auto body =
          Json::parse(e2e::read_text(meeting / "transcripts" / (track + ".json")), nullptr, false);
      if (!body.is_object()) {
        ADD_FAILURE() << "no transcript of " << track << " at the devserver";
        continue;
      }
      EXPECT_EQ(body.value("v", 0), 1);
      EXPECT_EQ(body.value("track", ""), track);
      EXPECT_EQ(body["engine"].value("kind", ""), "device");
      EXPECT_EQ(body["engine"].value("provider", ""), provider);
      EXPECT_EQ(body["engine"].value("model", ""), engine_model);
      EXPECT_EQ(body["engine"].value("deviceKind", ""), "windows_cpu");
      const double length = body["audio"].value("durationMs", 0.0) / 1000.0;
      EXPECT_GT(length, 10.0);
      int heard = 0;
      for (const auto& segment : body["segments"]) {
        const double start = segment["start"], end = segment["end"];
        EXPECT_LE(0.0, start);
        EXPECT_LE(start, end);
        EXPECT_LE(end, length);
        if (!segment.value("text", "").empty()) ++heard;
      }
      EXPECT_GT(heard, 0) << "nothing heard in " << body["segments"].dump();
      // The pieces named are the uploaded ones, byte for byte.
      std::vector<JournalPiece> uploaded;
      for (const auto& piece : pieces) {
        if (piece.track == track) uploaded.push_back(piece);
      }
      const auto& named = body["audio"]["pieces"];
      EXPECT_EQ(named.size(), uploaded.size());
      for (std::size_t i = 0; i < std::min<std::size_t>(named.size(), uploaded.size()); ++i) {
        const auto& piece = uploaded[i];
        EXPECT_EQ(named[i].value("n", 0u), piece.n);
        EXPECT_EQ(named[i].value("startOffsetMs", 0u), piece.start_ms);
        EXPECT_EQ(named[i].value("durationMs", 0u), piece.duration_ms);
        EXPECT_EQ(named[i].value("sha256", ""), piece.sha256);
        const auto file = meeting / "pieces" / (track + "-" + std::to_string(piece.n) + ".ogg");
        const auto hash = queue::worker::file_sha256(file);
        EXPECT_TRUE(hash) << file;
        if (hash) {
          EXPECT_EQ(*hash, piece.sha256) << file;
        }
      }
      out[track] = body;
    }
    return out;
  }

  // What the road leaves: no job folder, no hand-over file, no helper.
  void expect_cleaned_up() {
    EXPECT_FALSE(fs::exists(jobs() / meeting_)) << "the job folder is left";
    EXPECT_EQ(files_with_extension(coreml(), ".f32"), std::vector<std::string>{});
    EXPECT_TRUE(e2e::eventually([&] { return helper_processes(scenario_->home()).empty(); }, 5s))
        << "a helper process is left";
  }

  std::unique_ptr<e2e::Scenario> scenario_;
  fs::path data_;
  std::string meeting_;
  pid_t driver_ = -1;
  std::vector<fs::path> logs_;
};

TEST_F(TranscribeRoad, TwoTracksAreTranscribedOnThisComputerAndDeliveredWithTheirPieces) {
  const auto mic = speech().track("mic", kMicText, 20);
  const auto call = speech().track("call", kCallText, 20);
  ASSERT_FALSE(mic.empty() || call.empty()) << "espeak-ng and sox could not make the speech";
  ASSERT_GT(start_driver(300.0, std::pair{mic, call}), 0);
  const auto exit = e2e::wait_exit(driver_, 240s);
  ASSERT_TRUE(exit) << "the road did not end";
  driver_ = -1;
  ASSERT_EQ(*exit, 0);
  EXPECT_TRUE(said("done"));
  const auto transcripts = expect_transcripts("openai_whisper-large-v3");
  for (const auto& [track, body] : transcripts) std::cout << track << ": " << body["segments"].dump() << "\n";
  expect_cleaned_up();
}

// The same road with the whisper.cpp engine inside the program, on the build's model with random
// weights: its words are random tokens, so the record, the times and both tracks are what count.
TEST_F(TranscribeRoad, TwoTracksAreTranscribedByWhisperCppInsideTheProgram) {
  if (!transcribe::whisper::built_in()) GTEST_SKIP() << "this build has no whisper.cpp";
  const fs::path model = VELMOR_TEST_WHISPER_MODEL;
  std::string failure;
  ASSERT_TRUE(e2e::seed_whisper_transcription(data_, model, &failure)) << failure;
  const auto mic = speech().track("mic", kMicText, 20);
  const auto call = speech().track("call", kCallText, 20);
  ASSERT_FALSE(mic.empty() || call.empty()) << "espeak-ng and sox could not make the speech";
  ASSERT_GT(start_driver(300.0, std::pair{mic, call}, data_ / "transcribe" / "models" / model.filename()), 0);
  const auto exit = e2e::wait_exit(driver_, 240s);
  ASSERT_TRUE(exit) << "the road did not end";
  driver_ = -1;
  ASSERT_EQ(*exit, 0);
  EXPECT_TRUE(said("done"));
  const auto transcripts = expect_transcripts(model.stem().string(), "whisper.cpp");
  EXPECT_EQ(transcripts.size(), 2u);
  for (const auto& [track, body] : transcripts) std::cout << track << ": " << body["segments"].dump() << "\n";
  expect_cleaned_up();
}

// ---- killed at random moments -------------------------------------------------------------------

struct TrackSeen {
  double done_sec = 0;
  std::vector<std::tuple<double, double, std::string>> segments;
};

std::tuple<double, double, std::string> segment_of(const formats::Seg& seg) {
  return {seg.start, seg.end, seg.text};
}

TEST_F(TranscribeRoad, KilledAtRandomMomentsTheJobResumesWithoutLosingOrRepeatingWork) {
  constexpr int kKills = 20;
  constexpr int kTrackSec = 120;
  const auto mic = speech().track("mic", kMicText, kTrackSec);
  const auto call = speech().track("call", kCallText, kTrackSec);
  ASSERT_FALSE(mic.empty() || call.empty()) << "espeak-ng and sox could not make the speech";
  std::mt19937 random(e2e::run_seed());
  std::map<formats::Track, TrackSeen> seen;
  std::optional<pid_t> dead;  // the last killed road, whose hand-over files the next start removes
  // The saved progress of both tracks together, as job.json has it now.
  const auto saved_done_sec = [&] {
    const auto job = formats::read_record<formats::Job>(e2e::read_text(jobs() / meeting_ / "job.json"));
    double sum = 0;
    if (job) {
      for (formats::Track track : job->tracks) sum += formats::track_work(*job, track).done_sec;
    }
    return sum;
  };
  int kills = 0;
  for (int run = 0; kills < kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const bool first = run == 0;
    ASSERT_GT(start_driver(20.0, first ? std::optional(std::pair{mic, call}) : std::nullopt), 0);
    const std::string mark = first ? "recorded" : "started";
    ASSERT_TRUE(e2e::eventually([&] { return said(mark) || e2e::wait_exit(driver_, 0ms); }, 60s))
        << "the road never said " << mark;
    ASSERT_TRUE(said(mark)) << "the road ended before it said " << mark;
    if (dead) {
      // The start-up clean-up has removed what the killed road handed over.
      for (const auto& name : files_with_extension(coreml(), ".f32"))
        EXPECT_FALSE(name.starts_with(std::to_string(*dead) + "-")) << name << " outlived the start";
    }
    // Two kills in three fall while the road starts (the helper loading, the audio read, the
    // plan); the others right after a chunk was saved, while the next one is in the helper, until
    // most of the audio is done, so the last start still has work.
    const auto began = std::chrono::steady_clock::now();
    const double done_before = seen[formats::Track::mic].done_sec + seen[formats::Track::call].done_sec;
    const bool after_chunk = random() % 3 == 0 && done_before < 0.75 * 2 * kTrackSec;
    if (after_chunk) {
      e2e::eventually([&] { return saved_done_sec() > done_before || e2e::wait_exit(driver_, 0ms); }, 90s);
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 800));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3'000));
    }
    std::printf("run %d: killed %lld ms after it %s%s\n", run,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()),
                mark.c_str(), after_chunk ? ", after a chunk" : "");
    std::fflush(stdout);
    const auto helpers = helper_processes(scenario_->home());
    if (e2e::wait_exit(driver_, 0ms)) {
      driver_ = -1;
      break;  // the road was through before its kill
    }
    ASSERT_EQ(::kill(driver_, SIGKILL), 0);
    const auto status = e2e::wait_exit(driver_, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGKILL);
    dead = driver_;
    driver_ = -1;
    ++kills;
    // No helper outlives the road that started it.
    for (const auto& [pid, parent] : helpers) {
      if (parent != *dead) continue;
      EXPECT_TRUE(
          e2e::eventually([&, pid = pid] { return !helper_processes(scenario_->home()).contains(pid); }, 5s))
          << "helper " << pid << " outlived the killed road";
    }

    // The records read, and the work only moves forward.
    const auto state =
        formats::read_record<formats::Stored>(e2e::read_text(data_ / "transcribe" / "state.json"));
    ASSERT_TRUE(state) << "state.json does not read";
    const fs::path job_file = jobs() / meeting_ / "job.json";
    if (!fs::exists(job_file)) {
      ASSERT_TRUE(fs::exists(stored_meeting() / "transcripts" / "mic.json")) << "the job went undelivered";
      break;
    }
    const auto job = formats::read_record<formats::Job>(e2e::read_text(job_file));
    ASSERT_TRUE(job) << "job.json does not read: " << job.error().text();
    for (formats::Track track : job->tracks) {
      const auto& work = formats::track_work(*job, track);
      auto& before = seen[track];
      EXPECT_GE(work.done_sec, before.done_sec) << "doneSec went back";
      std::vector<std::tuple<double, double, std::string>> now;
      for (const auto& seg : work.segments) now.push_back(segment_of(seg));
      ASSERT_GE(now.size(), before.segments.size()) << "saved segments were lost";
      EXPECT_TRUE(std::equal(before.segments.begin(), before.segments.end(), now.begin()))
          << "the saved segments changed across a resume";
      for (std::size_t i = 1; i < now.size(); ++i) {
        EXPECT_LE(std::get<1>(now[i - 1]), std::get<0>(now[i])) << "segments overlap or repeat at " << i;
      }
      before = {work.done_sec, std::move(now)};
    }
  }
  std::printf("%d kills; the saved work reached mic %.1f s, call %.1f s\n", kills,
              seen[formats::Track::mic].done_sec, seen[formats::Track::call].done_sec);
  std::fflush(stdout);
  EXPECT_GE(kills, kKills - 2) << "the road was through too soon for the kills to count";

  // The last start runs to the end.
  if (!fs::exists(stored_meeting() / "transcripts" / "call.json") || fs::exists(jobs() / meeting_)) {
    ASSERT_GT(start_driver(20.0, std::nullopt), 0);
    const auto exit = e2e::wait_exit(driver_, 300s);
    ASSERT_TRUE(exit) << "the road did not end";
    driver_ = -1;
    ASSERT_EQ(*exit, 0);
  }
  const auto transcripts = expect_transcripts("openai_whisper-large-v3");
  for (const std::string track : {"mic", "call"}) {
    EXPECT_EQ(accepted_transcripts(scenario_->devserver_data(), track), 1) << track;
    if (!transcripts.contains(track)) continue;
    const auto& segments = transcripts.at(track)["segments"];
    for (std::size_t i = 1; i < segments.size(); ++i) {
      EXPECT_LE(segments[i - 1]["end"].get<double>(), segments[i]["start"].get<double>())
          << track << " segments overlap at " << i;
    }
  }
  expect_cleaned_up();
}

}  // namespace
}  // namespace velmor

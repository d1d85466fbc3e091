// The transcription road as one program, for the scenarios that run it whole or kill it: the real
// upload journal, piece writer and upload worker against the devserver, and the real start of
// on-device transcription (worker, Core ML helper, transcript sender) on a fake desktop. With
// --record it first records two tracks from raw 48 kHz 16-bit mono files as the recording side
// does (meeting added, pieces journalled as they close, meeting closed); every run then works until
// the meeting is uploaded and its transcription job is delivered and gone.
//
//   velmor-transcribe-road --data DIR --server URL --user ID --meeting ID [--chunk-sec S]
//                          [--record MIC.raw CALL.raw] [--limit-sec S] [--whisper-model FILE]
//
// Lines on standard output: "started" once transcription is set up and the account's settings
// are applied, "recorded" once the meeting is closed, "done" at the end. HOME and
// VELMOR_COREML_HELPER come from the environment. With --whisper-model the file is the program's
// own downloaded model (its name, hash and size taken from the file), which the whisper.cpp engine
// runs. Exit 0 when done, 2 on bad arguments, 3 when a
// part could not start, 4 when the limit passed first.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/token_source.h"
#include "app/testing/program_windows.h"
#include "app/transcription.h"
#include "endpoints/url.h"
#include "pieces/writer.h"
#include "platform/fake/fake_desktop.h"
#include "queue/db.h"
#include "queue/queue.h"
#include "queue/worker.h"
#include "queue/worker_steps.h"
#include "transcribe/found/fs.h"
#include "tests/e2e/lib/meeting_request.h"
#include "util/clock.h"
#include "util/log.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using capture::Track;
using pieces::ClosedPiece;
using pieces::writer::PieceWriter;

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint64_t kChunkMs = 20;

struct Arguments {
  fs::path data;
  std::string server;
  std::string user;
  std::string meeting;
  double chunk_sec = 300.0;
  std::optional<std::pair<fs::path, fs::path>> record;
  int limit_sec = 600;
  fs::path whisper_model;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (flag == "--record") {
      auto mic = value();
      auto call = value();
      if (!mic || !call) return std::nullopt;
      out.record = std::pair{fs::path(*mic), fs::path(*call)};
      continue;
    }
    if (!(v = value())) return std::nullopt;
    if (flag == "--data")
      out.data = *v;
    else if (flag == "--server")
      out.server = *v;
    else if (flag == "--user")
      out.user = *v;
    else if (flag == "--meeting")
      out.meeting = *v;
    else if (flag == "--chunk-sec")
      out.chunk_sec = std::stod(*v);
    else if (flag == "--limit-sec")
      out.limit_sec = std::stoi(*v);
    else if (flag == "--whisper-model")
      out.whisper_model = *v;
    else
      return std::nullopt;
  }
  if (out.data.empty() || out.server.empty() || out.user.empty() || out.meeting.empty()) return std::nullopt;
  return out;
}

void say(const char* line) { std::cout << line << '\n' << std::flush; }

// The devserver's sign-in for tests: an access token for the user, without the browser.
class DevTokens final : public api::AccessTokenSource {
 public:
  DevTokens(std::string server, std::string user) : server_(std::move(server)), user_(std::move(user)) {
    while (server_.ends_with('/')) server_.pop_back();
  }
  Result<std::string, api::ApiError> access_token() override { return token(); }
  Result<std::string, api::ApiError> access_token_for(const std::string& user_id) override {
    if (user_id != user_)
      return unexpected(api::local_error("other_account", "another account is signed in"));
    return token();
  }
  Result<void, api::ApiError> refresh_access_token(const std::string&) override {
    std::lock_guard lock(mutex_);
    token_.clear();
    return {};
  }

 private:
  Result<std::string, api::ApiError> token() {
    std::lock_guard lock(mutex_);
    if (token_.empty()) {
      httplib::Client client(server_);
      client.set_connection_timeout(5);
      const nlohmann::json body{{"userId", user_}};
      auto answer = client.Post("/__devserver/sign-in", body.dump(), "application/json");
      if (!answer || answer->status != 200)
        return unexpected(api::local_error("unauthenticated", "the devserver did not sign in"));
      token_ = nlohmann::json::parse(answer->body, nullptr, false).value("accessToken", "");
      if (token_.empty()) return unexpected(api::local_error("unauthenticated", "no access token"));
    }
    return token_;
  }
  std::mutex mutex_;
  std::string server_;
  std::string user_;
  std::string token_;
};

std::vector<std::int16_t> read_raw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
  }
  return samples;
}

// Records both tracks through the real piece writer, journalling each piece as it closes.
bool record(queue::Queue& queue, const std::string& id, const std::string& user, const fs::path& mic_file,
            const fs::path& call_file) {
  if (!queue.add_meeting(queue::NewMeeting{id, user, e2e::two_track_meeting(id)})) return false;
  const std::map<Track, std::vector<std::int16_t>> audio{{Track::mic, read_raw(mic_file)},
                                                         {Track::call, read_raw(call_file)}};
  const std::size_t length = std::max(audio.at(Track::mic).size(), audio.at(Track::call).size());
  const std::vector<Track> tracks{Track::mic, Track::call};
  const std::uint64_t origin = 1'000'000;
  auto folder = queue.meeting_folder(id);
  if (!folder) return false;
  auto writer = PieceWriter::create(*folder, tracks, origin, pieces::writer::WriterSettings{}, 0);
  if (!writer) return false;
  formats::FinishRequest finish;
  finish.ended_at = UtcTime(std::chrono::seconds(1'767'225'600 + static_cast<std::int64_t>(length / kRate)));
  bool ok = true;
  const auto keep = [&](std::vector<ClosedPiece> closed) {
    for (auto& piece : closed) {
      ok = ok && queue.add_piece(id, piece).has_value();
      auto& count = piece.track == Track::call ? finish.pieces.call : finish.pieces.mic;
      count = std::max(count, piece.n + 1);
    }
  };
  const std::size_t per_chunk = kChunkMs * kRate / 1000;
  std::uint64_t at = 0;
  for (std::size_t first = 0; first < length; first += per_chunk, at += kChunkMs) {
    for (Track track : tracks) {
      capture::AudioChunk chunk;
      chunk.track = track;
      chunk.captured_at_ms = origin + at;
      chunk.sample_rate = kRate;
      chunk.samples.assign(per_chunk, 0.0f);
      const auto& samples = audio.at(track);
      for (std::size_t i = 0; i < per_chunk && first + i < samples.size(); ++i)
        chunk.samples[i] = static_cast<float>(samples[first + i]) / 32768.0f;
      auto closed = writer->write_chunk(chunk);
      if (!closed) return false;
      keep(std::move(*closed));
    }
  }
  auto closed = std::move(*writer).close(at);
  if (!closed) return false;
  keep(std::move(*closed));
  return ok && queue.close_meeting(id, finish).has_value();
}

int drive(const Arguments& args) {
  // The program's log lines go to standard error, which the scenario keeps.
  log::set_watcher([](log::Level, std::string_view target, std::string_view message) {
    std::cerr << target << ": " << message << '\n';
  });
  auto tokens = std::make_shared<DevTokens>(args.server, args.user);
  auto base = endpoints::Url::parse(args.server);
  if (!base) return 2;
  api::client::Options options;
  options.request_timeout = std::chrono::milliseconds(10'000);
  options.upload_timeout = std::chrono::milliseconds(10'000);
  options.connect_timeout = std::chrono::milliseconds(2'000);
  std::shared_ptr<api::DeviceApi> api = api::client::ApiClient::create(
      base->with_segments({"api", "device", "v1"}), e2e::kScenarioAppVersion, tokens, options);

  const queue::BackOff back_off{std::chrono::milliseconds(100), std::chrono::milliseconds(1'000)};
  auto opened = queue::db::open(args.data / "queue.sqlite3", args.data / "queue", api, SystemClock::shared(),
                                args.user, back_off);
  if (!opened) {
    std::cerr << "the journal did not open: " << opened.error().text() << '\n';
    return 3;
  }
  std::shared_ptr<queue::Queue> queue = *opened;

  platform::fake::FakeDesktop desktop{app::program_windows()};
  app::TranscriptionOptions transcription;
  transcription.paths.data_dir = args.data;
  transcription.resolve_resource = [](std::string_view relative) -> Result<std::string, std::string> {
    return tl::unexpected("no resource " + std::string(relative) + " in this test");
  };
  transcription.chunk_sec = args.chunk_sec;
  if (!args.whisper_model.empty()) {
    transcribe::found::LocalDisk disk;
    const auto hash = disk.hash_file(args.whisper_model, [] { return false; }, [](std::uint64_t) {});
    std::error_code error;
    const auto bytes = fs::file_size(args.whisper_model, error);
    if (!hash.sha256 || error) {
      std::cerr << "the whisper.cpp model cannot be read\n";
      return 3;
    }
    // Never fetched: the file is in place and checked already.
    transcription.download_source = transcribe::model::DownloadSource{
        "whisper-test-model", args.whisper_model.filename().string(), "https://127.0.0.1:9/none", *hash.sha256, bytes};
  }
  transcription.threads = app::system_transcription_threads();
  auto service = app::start_transcription(desktop, api, queue, transcription);

  // The account's settings, as the settings store hands them on once read.
  for (int attempt = 0;; ++attempt) {
    auto settings = api->get_settings();
    if (settings) {
      service->transcriber()->settings_applied(settings->device_transcription, settings->expected_languages);
      break;
    }
    if (attempt == 50) {
      std::cerr << "the settings could not be read: " << settings.error().code_text() << " "
                << settings.error().message << '\n';
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  say("started");

  const queue::worker::LoopTiming timing{std::chrono::milliseconds(200), std::chrono::milliseconds(600'000),
                                         std::chrono::milliseconds(10)};
  auto runner = queue::worker::device_step_runner(*queue, api);
  queue::worker::CurrentAccount current = [user = args.user] {
    return std::optional<queue::Account>({user, user + "@example.com"});
  };
  std::jthread upload(
      [&](std::stop_token stop) { queue::worker::run(stop, *queue, current, runner, timing); });

  if (args.record) {
    if (!record(*queue, args.meeting, args.user, args.record->first, args.record->second)) {
      std::cerr << "the recording could not be written\n";
      return 3;
    }
    queue->wake();
    say("recorded");
  }

  const fs::path job = args.data / "transcribe" / "jobs" / args.meeting;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(args.limit_sec);
  int status = 4;
  while (std::chrono::steady_clock::now() < until) {
    auto info = queue->meeting(args.meeting);
    const bool uploaded = info && *info && (*info)->state == queue::MeetingState::done;
    if (uploaded && !fs::exists(job)) {
      status = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  service->stop_work();
  upload.request_stop();
  queue->wake();
  upload.join();
  if (status == 0) say("done");
  return status;
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) {
  const auto args = velmor::parse(argc, argv);
  if (!args) {
    std::cerr
        << "usage: velmor-transcribe-road --data DIR --server URL --user ID --meeting ID [--chunk-sec S] "
           "[--record MIC.raw CALL.raw] [--limit-sec S] [--whisper-model FILE]\n";
    return 2;
  }
  return velmor::drive(*args);
}

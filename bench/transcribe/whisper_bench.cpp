// The whisper.cpp road of on-device transcription against the library's own command-line tool
// (built from the same source tree by scripts/install-deps), on the same audio, model and threads,
// the two taking turns:
//
//   whisper_bench --audio SPEECH.f32 --model MODEL.bin --cli WHISPER-CLI [--runs N] [--threads T]
//                 [--ours-only]
//
// SPEECH.f32 is 48 kHz mono float audio. Our road, timed as a whole: the model loaded (with the
// file check before it), the audio decimated to 16 kHz, one pass in English with the engine's run
// parameters, the segments read. The peer: whisper-cli on a 16 kHz WAV of the samples our
// decimation made, greedy with the same best-of, non-speech tokens suppressed, and, as the engine
// runs, without flash attention and with timestamps decoded (the tool's defaults are the other way
// round, and either one changes the work). CPU time of each side (ours: this process; the peer: its
// reaped process). Prints medians and both texts, so that a reader sees the two did the same work,
// and exits 1 when ours takes more than 1.05 times the peer's CPU. --ours-only prints our road's
// figures alone (the thread measurements).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "transcribe/timeline.h"
#include "transcribe/track.h"
#include "transcribe/whisper.h"

namespace {

namespace fs = std::filesystem;
using namespace velmor::bench;
using namespace velmor::transcribe;
using Steady = std::chrono::steady_clock;

struct RoadRun {
  Cost cost;
  std::size_t segments = 0;
  std::string text;
  std::string error;
};

RoadRun our_road(const std::vector<float>& audio48, const fs::path& model, int threads) {
  RoadRun run;
  const StopCheck go_on = [] { return false; };
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto start = Steady::now();
  {
    auto backend = whisper::open_whisper_cpp(model);
    if (!backend) {
      run.error = backend.error();
      return run;
    }
    whisper::WhisperEngine engine("bench-model", std::move(*backend), threads);
    const auto samples = timeline::downsample_16k(audio48);
    const auto stretch = to_engine_audio(samples, 0, samples.size());
    auto heard = engine.transcribe(stretch, EngineLanguage::en, go_on);
    if (!heard) {
      run.error = heard.error().message();
      return run;
    }
    run.segments = heard->size();
    for (const auto& segment : *heard) run.text += segment.text + " ";
  }
  run.cost.wall = std::chrono::duration<double>(Steady::now() - start).count();
  run.cost.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  return run;
}

Cost peer_run(const std::string& program, const fs::path& model, const fs::path& wav, int threads,
              const fs::path& out_file, std::string& error) {
  std::vector<std::string> argv{
      program, "-m",  model.string(), "-f", wav.string(), "-t", std::to_string(threads),
      "-l",    "en",  "-bs",          "1",  "-bo",        "5",  "-sns",
      "-np",   "-nfa"};
  return run_peer(std::move(argv), out_file, error);
}

// The words of a text with single spaces between them, so that the engine's trimmed segments and the
// tool's lines compare.
std::string words_of(const std::string& text) {
  std::string out, word;
  std::istringstream in(text);
  while (in >> word) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// The tool's text without its "[00:00:00.000 --> 00:00:02.000]  " stamps, the segments joined.
std::string peer_text(const fs::path& out_file) {
  std::ifstream in(out_file);
  std::string line, text;
  while (std::getline(in, line)) {
    if (const auto close = line.find("]  "); !line.empty() && line[0] == '[' && close != std::string::npos) {
      line.erase(0, close + 3);
    }
    text += line + " ";
  }
  return words_of(text);
}

}  // namespace

int main(int argc, char** argv) {
  velmor::transcribe::whisper::let_waiting_threads_sleep();
  fs::path audio_file, model;
  std::string cli;
  int runs = 3;
  int threads = whisper::thread_count(whisper::usable_processors());
  bool ours_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--audio" && i + 1 < argc) {
      audio_file = argv[++i];
    } else if (arg == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (arg == "--cli" && i + 1 < argc) {
      cli = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = std::clamp(std::atoi(argv[++i]), 1, 8);
    } else if (arg == "--ours-only") {
      ours_only = true;
    } else {
      std::fprintf(
          stderr,
          "usage: %s --audio SPEECH.f32 --model MODEL.bin --cli WHISPER-CLI [--runs N] [--threads T] "
          "[--ours-only]\n",
          argv[0]);
      return 2;
    }
  }
  if (!whisper::built_in()) {
    std::fprintf(stderr, "this build has no whisper.cpp\n");
    return 2;
  }
  const auto audio48 = read_f32(audio_file);
  if (audio48.empty() || model.empty() || (!ours_only && cli.empty())) {
    std::fprintf(stderr, "no audio, model or command-line tool\n");
    return 2;
  }
  char folder_template[] = "/tmp/whisper-bench-XXXXXX";
  if (!::mkdtemp(folder_template)) return 1;
  const fs::path work = folder_template;
  const fs::path wav = work / "speech-16k.wav";
  if (!write_wav(wav, timeline::downsample_16k(audio48))) return 1;
  const double seconds = static_cast<double>(audio48.size()) / 48'000.0;

  std::vector<double> ours_wall, ours_cpu, peer_wall, peer_cpu;
  std::size_t segments = 0;
  std::string our_text, their_text;
  for (int i = 0; i < runs; ++i) {
    const auto ours = our_road(audio48, model, threads);
    if (!ours.error.empty()) {
      std::fprintf(stderr, "the whisper.cpp road failed: %s\n", ours.error.c_str());
      fs::remove_all(work);
      return 1;
    }
    segments = ours.segments;
    our_text = words_of(ours.text);
    ours_wall.push_back(ours.cost.wall);
    ours_cpu.push_back(ours.cost.cpu);
    if (ours_only) continue;
    std::string error;
    const Cost theirs = peer_run(cli, model, wav, threads, work / "peer.txt", error);
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      fs::remove_all(work);
      return 1;
    }
    their_text = peer_text(work / "peer.txt");
    peer_wall.push_back(theirs.wall);
    peer_cpu.push_back(theirs.cpu);
  }
  fs::remove_all(work);

  std::printf("audio: %.1f s at 48 kHz, %d threads, %d runs each\n", seconds, threads, runs);
  std::printf("whisper.cpp road: wall %.2f s, CPU %.2f s (median); %zu segments\n", median(ours_wall),
              median(ours_cpu), segments);
  if (ours_only) return 0;
  std::printf("whisper-cli:      wall %.2f s, CPU %.2f s (median)\n", median(peer_wall), median(peer_cpu));
  std::printf("whisper.cpp road's text: %s\n", our_text.c_str());
  std::printf("whisper-cli's text:      %s\n", their_text.c_str());
  std::printf("the texts %s\n",
              our_text == their_text ? "are the same" : "DIFFER: the two did not do the same work");
  std::printf("wall ratio: %.2f\n", median(ours_wall) / median(peer_wall));
  // CPU time is the figure judged: the wall time moves with whatever else this machine runs.
  const double cpu_ratio = median(ours_cpu) / median(peer_cpu);
  const bool met = cpu_ratio <= kGoal;
  std::printf("whisper.cpp road / whisper-cli CPU: %.2f (goal <= %.2f) %s\n", cpu_ratio, kGoal,
              met ? "met" : "MISSED");
  return met ? 0 : 1;
}

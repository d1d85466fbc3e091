// The helper-engine road of on-device transcription against pocketsphinx_continuous on the same
// audio, in one run, the two taking turns:
//
//   transcribe_bench --audio SPEECH.f32 [--runs N] [--peer PATH]
//
// SPEECH.f32 is 48 kHz mono float audio (the recording's rate). Our road, timed as a whole: the
// engine made and its helper (the stand-in speech program over pocketsphinx) started and loaded,
// the 48 kHz audio decimated to 16 kHz, the hand-over file written, the helper's decoding and its
// answer parsed into segments. The peer: `pocketsphinx_continuous -infile` on a 16 kHz WAV of the
// very samples our decimation made, with the same acoustic model, language model, dictionary and
// search settings (both sides' words are printed, so a narrower search on one side shows).
// Each side's time is wall time and the CPU time of its processes (ours: this process's own plus
// the reaped helper's). Prints medians, the ratio against the goal, and exits 1 on a miss.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_common.h"
#include "transcribe/coreml/helper_engine.h"
#include "transcribe/timeline.h"
#include "transcribe/track.h"

namespace {

namespace fs = std::filesystem;
using namespace velmor::bench;
using namespace velmor::transcribe;
using Steady = std::chrono::steady_clock;

double all_cpu_seconds() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

struct RoadRun {
  Cost cost;
  std::size_t segments = 0;
  std::string words;
  std::string error;
};

RoadRun our_road(const std::vector<float>& audio48, const fs::path& work) {
  RoadRun run;
  const StopCheck go_on = [] { return false; };
  const double cpu_before = all_cpu_seconds();
  const auto start = Steady::now();
  {
    auto factory = coreml::make_engine_factory(VELMOR_TEST_SPEECH, work / "coreml");
    auto engine = factory({work / "model", "bench-model", std::nullopt, true, coreml::CoreMlKind::fluidaudio});
    if (auto warm = engine->warm_up(go_on); !warm) {
      run.error = warm.error().message();
      return run;
    }
    const auto samples = timeline::downsample_16k(audio48);
    const auto stretch = to_engine_audio(samples, 0, samples.size());
    auto heard = engine->transcribe(stretch, EngineLanguage::en, go_on);
    if (!heard) {
      run.error = heard.error().message();
      return run;
    }
    run.segments = heard->size();
    for (const auto& seg : *heard) run.words += (run.words.empty() ? "" : " ") + seg.text;
  }  // the helper stops with the engine, and is reaped, before the clock stops
  run.cost.wall = std::chrono::duration<double>(Steady::now() - start).count();
  run.cost.cpu = all_cpu_seconds() - cpu_before;
  return run;
}

// The peer: its own process, its output kept for the word count.
Cost peer_run(const std::string& program, const fs::path& wav, const fs::path& out_file, std::string& error) {
  const std::string model = MODELDIR "/en-us";
  std::vector<std::string> argv{program, "-infile", wav.string(), "-hmm", model + "/en-us",
                                "-lm", model + "/en-us.lm.bin", "-dict", model + "/cmudict-en-us.dict",
                                "-logfn", "/dev/null"};
  // The stand-in helper's own search settings: a wider search here would cost the peer more time for
  // more words, and the ratio would no longer compare like with like.
  for (const char* arg : {"-maxhmmpf", "2000", "-maxwpf", "5", "-beam", "1e-30", "-wbeam", "1e-20", "-pbeam", "1e-30"})
    argv.emplace_back(arg);
  return run_peer(std::move(argv), out_file, error);
}

std::size_t word_count(const std::string& text) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : text) {
    const bool letter = c != ' ' && c != '\n' && c != '\t';
    if (letter && !in_word) ++n;
    in_word = letter;
  }
  return n;
}

// The peer prints one line per utterance; the words read better on one line.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path audio_file;
  int runs = 3;
  std::string peer = "pocketsphinx_continuous";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--audio" && i + 1 < argc) {
      audio_file = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--peer" && i + 1 < argc) {
      peer = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --audio SPEECH.f32 [--runs N] [--peer PATH]\n", argv[0]);
      return 2;
    }
  }
  if (peer.find('/') == std::string::npos) peer = "/usr/bin/" + peer;
  const auto audio48 = read_f32(audio_file);
  if (audio48.empty()) {
    std::fprintf(stderr, "no audio in %s\n", audio_file.c_str());
    return 2;
  }
  char folder_template[] = "/tmp/transcribe-bench-XXXXXX";
  if (!::mkdtemp(folder_template)) return 1;
  const fs::path work = folder_template;
  fs::create_directories(work / "model");
  // The peer hears exactly what our decimation hands the helper.
  const fs::path wav = work / "speech-16k.wav";
  if (!write_wav(wav, timeline::downsample_16k(audio48))) return 1;
  const double seconds = static_cast<double>(audio48.size()) / 48'000.0;

  std::vector<double> ours_wall, ours_cpu, peer_wall, peer_cpu;
  RoadRun last;
  std::string peer_words;
  for (int i = 0; i < runs; ++i) {
    last = our_road(audio48, work);
    if (!last.error.empty()) {
      std::fprintf(stderr, "the helper road failed: %s\n", last.error.c_str());
      fs::remove_all(work);
      return 1;
    }
    ours_wall.push_back(last.cost.wall);
    ours_cpu.push_back(last.cost.cpu);
    std::string error;
    const Cost theirs = peer_run(peer, wav, work / "peer.txt", error);
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      fs::remove_all(work);
      return 1;
    }
    peer_wall.push_back(theirs.wall);
    peer_cpu.push_back(theirs.cpu);
    std::ifstream in(work / "peer.txt");
    peer_words.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove_all(work);

  const double wall_ratio = median(ours_wall) / median(peer_wall);
  const double cpu_ratio = median(ours_cpu) / median(peer_cpu);
  std::printf("audio: %.1f s of speech at 48 kHz, %d runs each, taking turns\n", seconds, runs);
  std::printf("helper road:             wall %.2f s, CPU %.2f s (median); %zu segments, %zu words\n",
              median(ours_wall), median(ours_cpu), last.segments, word_count(last.words));
  std::printf("pocketsphinx_continuous: wall %.2f s, CPU %.2f s (median); %zu words\n", median(peer_wall),
              median(peer_cpu), word_count(peer_words));
  std::printf("helper road heard:             %s\n", last.words.c_str());
  std::printf("pocketsphinx_continuous heard: %s\n", one_line(peer_words).c_str());
  std::printf("wall ratio: %.2f\n", wall_ratio);
  // CPU time is the figure judged: the wall time moves with whatever else this machine runs.
  const bool met = cpu_ratio <= kGoal;
  std::printf("helper road / pocketsphinx_continuous CPU: %.2f (goal <= %.2f) %s\n", cpu_ratio, kGoal,
              met ? "met" : "MISSED");
  return met ? 0 : 1;
}

// The wake-up bench's yardstick: the program's own piece writer alone (aligner, resampler, hold-back
// gate, Opus encoder, Ogg pages, files) on the audio the recording itself hears, the microphone's
// track at the rate the sound server gives the program and the call's at the loopback's 48 kHz,
// handed over a fragment (150 ms) at a time as the program's pumps hand it to its writer. The
// audio is read from the WAV files the stage plays (16-bit, mono or stereo, mixed down as the
// program's data callback does), from their start again when the run is longer than they are.
// Prints this thread's CPU time inside the writer; reading the files is outside the timed part.
// With --paced, each fragment is handed over only when its 150 ms are due, as sound comes to the
// program: the writer then works between sleeps, on caches and a processor that other work has had
// meanwhile, as the program's writer does, instead of in one hot burst.
//
//   writer_peer --mic FILE --call FILE --seconds N [--paced]
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "capture/records.h"
#include "pieces/writer.h"
#include "writer_start.h"

namespace {

namespace fs = std::filesystem;
using velmor::capture::AudioChunk;
using velmor::capture::Track;

constexpr std::uint64_t kFragmentMs = 150;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Audio {
  std::uint32_t rate = 0;
  std::vector<float> mono;
};

std::uint32_t little(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// A PCM WAV file of 16-bit samples, mixed to mono; nullopt with a reason on stderr otherwise.
std::optional<Audio> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    std::fprintf(stderr, "%s is not a WAV file\n", path.c_str());
    return std::nullopt;
  }
  Audio audio;
  std::uint32_t channels = 0, bits = 0, format = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = little(&bytes[at + 4], 4);
    const std::size_t body = at + 8;
    const std::size_t end = std::min(bytes.size(), body + size);
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16 && body + 16 <= bytes.size()) {
      format = little(&bytes[body], 2);
      channels = little(&bytes[body + 2], 2);
      audio.rate = little(&bytes[body + 4], 4);
      bits = little(&bytes[body + 14], 2);
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      if ((format != 1 && format != 0xFFFE) || bits != 16 || channels < 1 || channels > 2 ||
          audio.rate == 0) {
        std::fprintf(stderr, "%s is not 16-bit PCM in one or two channels\n", path.c_str());
        return std::nullopt;
      }
      const std::size_t frame = 2 * channels;
      for (std::size_t p = body; p + frame <= end; p += frame) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c)
          sum +=
              static_cast<float>(static_cast<std::int16_t>(little(&bytes[p + 2 * c], 2))) * (1.0f / 32768.0f);
        audio.mono.push_back(channels == 2 ? sum * 0.5f : sum);
      }
      return audio;
    }
    at = body + size + (size & 1);
  }
  std::fprintf(stderr, "%s has no audio\n", path.c_str());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path mic_path, call_path;
  std::uint64_t seconds = 0;
  bool paced = false;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--paced") {
      paced = true;
    } else if (arg == "--mic" && has_value) {
      mic_path = argv[++i];
    } else if (arg == "--call" && has_value) {
      call_path = argv[++i];
    } else if (arg == "--seconds" && has_value) {
      seconds = std::strtoull(argv[++i], nullptr, 10);
    } else {
      usage = true;
    }
  }
  if (usage || mic_path.empty() || call_path.empty() || seconds == 0) {
    std::fprintf(stderr, "usage: %s --mic FILE --call FILE --seconds N [--paced]\n", argv[0]);
    return 2;
  }
  auto mic = read_wav(mic_path);
  auto call = read_wav(call_path);
  if (!mic || !call || mic->mono.empty() || call->mono.empty()) return 1;

  const fs::path folder = velmor::bench::scratch_folder("velmor-writer-peer");
  auto writer = velmor::bench::start_writer(folder);
  if (!writer) return 1;
  struct Feed {
    const Audio* audio;
    Track track;
    std::size_t at = 0;
  };
  Feed feeds[] = {{&*mic, Track::mic}, {&*call, Track::call}};
  double cpu = 0;
  std::size_t pieces = 0;
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  for (std::uint64_t ms = 0; ms < seconds * 1000; ms += kFragmentMs) {
    if (paced) {
      due.tv_nsec += static_cast<long>(kFragmentMs * 1'000'000);
      due.tv_sec += due.tv_nsec / 1'000'000'000;
      due.tv_nsec %= 1'000'000'000;
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
    }
    for (auto& feed : feeds) {
      const auto& source = feed.audio->mono;
      const std::size_t frames = feed.audio->rate * kFragmentMs / 1000;
      AudioChunk chunk;
      chunk.track = feed.track;
      chunk.sample_rate = feed.audio->rate;
      chunk.captured_at_ms = velmor::bench::kWriterOrigin + ms;
      chunk.samples.resize(frames);
      for (auto& sample : chunk.samples) {
        sample = source[feed.at];
        feed.at = (feed.at + 1) % source.size();
      }
      const double before = thread_cpu_seconds();
      auto closed = writer->write_chunk(std::move(chunk));
      cpu += thread_cpu_seconds() - before;
      if (!closed) {
        std::fprintf(stderr, "the writer failed: %s\n", closed.error().text().c_str());
        return 1;
      }
      pieces += closed->size();
    }
  }
  const double before = thread_cpu_seconds();
  auto closed = std::move(*writer).close(seconds * 1000);
  cpu += thread_cpu_seconds() - before;
  if (!closed) {
    std::fprintf(stderr, "the writer failed: %s\n", closed.error().text().c_str());
    return 1;
  }
  pieces += closed->size();
  fs::remove_all(folder);
  std::printf("audio: %llu s per track, microphone at %u Hz, call at %u Hz, %s\n",
              static_cast<unsigned long long>(seconds), mic->rate, call->rate,
              paced ? "a fragment each 150 ms" : "at full speed");
  std::printf("writer alone: %.3f s CPU, %zu pieces\n", cpu, pieces);
  return 0;
}

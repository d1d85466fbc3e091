// Synthetic speech-like audio for two tracks, at 44.1 kHz stereo as the default sound server
// delivers it, through the piece-writing code twice: the writer alone (aligner, resampler to 48 kHz,
// hold-back gate, Opus encoder, Ogg pages, files) fed the mono chunks a source hands over, and the
// whole road: the microphone's data callback (stereo to mono) into each track's capture pump, whose
// own thread delivers into the writer through its chunk sink. Beside them, at the writer's encoder
// settings: opusenc fed the same 44.1 kHz stereo (it downmixes and resamples too), and a minimal
// program doing the writer's work with the same libraries and nothing else: the same 44.1 kHz mono
// chunks through the same FFT resampler to 48 kHz, libopus on 20 ms frames, libogg pages of 1 s,
// SHA-256 of every byte, a file per 10 minutes of audio written through an 8 KiB buffer and flushed
// to the disk every 5 pages (the floor). Prints the CPU times, each ratio beside its goal, and our
// real-time factor. Exits 1 when a goal is missed.
//
//   pieces_bench [--minutes N] [--opusenc PATH] [--no-opusenc]
//
// The writer alone: this thread's CPU time inside the writer (the audio is made outside the timed
// part). The road: this thread's time in the callbacks plus each pump thread's own CPU time up to its
// last delivery (read on that thread). opusenc: the user + system time of its process, fed from a
// pipe. The minimal program: this thread's time inside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <ogg/ogg.h>
#include <opus/opus.h>
#include <sodium.h>

#include "capture/pump.h"

#include "pieces/align.h"
#include "pieces/opus_ogg.h"
#include "pieces/resampler.h"
#include "pieces/writer.h"
#include "util/clock.h"
#include "writer_start.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmor::capture::AudioChunk;
using velmor::capture::Track;

constexpr std::uint32_t kRate = 44'100;  // what the sound server delivers by default
constexpr std::uint16_t kChannels = 2;
constexpr std::uint32_t kOpusRate = 48'000;
namespace opus_ogg = velmor::pieces::opus_ogg;
const std::uint32_t kBitRate = velmor::pieces::writer::WriterSettings{}.bit_rate;
// The goals: the writer costs no more than opusenc at the same settings, and at most 5% more than a
// minimal program doing the same work with libopus and libogg.
constexpr double kGoalOpusenc = 1.0;
constexpr double kGoalMinimal = 1.05;
constexpr std::size_t kChunk = kRate / 100;  // a source hands over 10 ms at a time
// How far the road's producer may run ahead of the pumps' deliveries: well inside the rings' 10 s.
constexpr std::size_t kLeadSamples = 3 * kRate;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A voice: a glottal pulse train with a wandering pitch through three formant resonators, cut into
// syllables and phrases, with breath noise in the pauses and short fricative bursts.
class Voice {
 public:
  Voice(std::uint32_t seed, double base_pitch, std::uint32_t rate)
      : random_(seed), base_pitch_(base_pitch), rate_(rate) {}

  void fill(std::vector<float>& out) {
    for (float& sample : out) sample = next();
  }

 private:
  struct Resonator {
    double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
    void tune(double hz, double bandwidth, double rate) {
      const double r = std::exp(-std::numbers::pi * bandwidth / rate);
      a1 = 2 * r * std::cos(2 * std::numbers::pi * hz / rate);
      a2 = -r * r;
      gain = 1 - r;
    }
    double step(double x) {
      const double y = gain * x + a1 * y1 + a2 * y2;
      y2 = y1;
      y1 = y;
      return y;
    }
  };

  float next() {
    if (--until_change_ <= 0) change();
    // Syllable envelope at about 4 Hz, shaped so that consonant dips come between vowels.
    phase_syllable_ += syllable_rate_ / rate_;
    const double envelope =
        speaking_ ? std::pow(std::sin(std::numbers::pi * std::fmod(phase_syllable_, 1.0)), 2) : 0;
    pitch_ += (target_pitch_ - pitch_) * 0.0005;
    phase_pitch_ += pitch_ / rate_;
    double source = 0;
    if (phase_pitch_ >= 1) {
      phase_pitch_ -= 1;
      source = 1;
    }
    const double noise = noise_(random_);
    double voiced = 0;
    for (auto& f : formants_) voiced += f.step(source * 30);
    const bool fricative = speaking_ && std::fmod(phase_syllable_, 1.0) < 0.12;
    const double value = envelope * voiced * 0.6 + (fricative ? 0.05 : 0.002) * noise;
    return static_cast<float>(std::tanh(value));
  }

  void change() {
    std::uniform_real_distribution<double> unit(0, 1);
    speaking_ = unit(random_) < 0.8;
    until_change_ =
        static_cast<long>(rate_ * (speaking_ ? 0.8 + 2.5 * unit(random_) : 0.2 + 0.8 * unit(random_)));
    target_pitch_ = base_pitch_ * (0.8 + 0.4 * unit(random_));
    syllable_rate_ = 3 + 3 * unit(random_);
    const double f1 = 300 + 500 * unit(random_), f2 = 900 + 1400 * unit(random_),
                 f3 = 2400 + 800 * unit(random_);
    formants_[0].tune(f1, 80, rate_);
    formants_[1].tune(f2, 120, rate_);
    formants_[2].tune(f3, 160, rate_);
  }

  std::mt19937 random_;
  std::normal_distribution<double> noise_{0, 1};
  double base_pitch_;
  double rate_;
  double pitch_ = 120, target_pitch_ = 120;
  double phase_pitch_ = 0, phase_syllable_ = 0, syllable_rate_ = 4;
  bool speaking_ = false;
  long until_change_ = 0;
  std::array<Resonator, 3> formants_{};
};

struct Encoder {
  pid_t pid = -1;
  int input = -1;
};

Encoder start_opusenc(const std::string& program, const fs::path& output) {
  int pipe_fds[2];
  // Close-on-exec, so the second encoder does not keep the first one's input open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string out = output.string();
  std::vector<std::string> args = {program, "--quiet", "--bitrate", std::to_string(kBitRate / 1000.0),
                                   "--comp", std::to_string(opus_ogg::kComplexity), "--framesize",
                                   std::to_string(opus_ogg::kFrameSamples * 1000 / 48'000)};
  if (opus_ogg::kConstrainedVbr) args.push_back("--cvbr");
  if (opus_ogg::kVoiceSignal) args.push_back("--speech");
  const std::string rate = std::to_string(kRate), channels = std::to_string(kChannels);
  for (const char* raw : {"--raw", "--raw-rate", rate.c_str(), "--raw-chan", channels.c_str(), "--raw-bits", "16",
                          "--downmix-mono", "-"})
    args.push_back(raw);
  args.push_back(out);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Encoder encoder;
  if (posix_spawnp(&encoder.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    encoder.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  encoder.input = pipe_fds[1];
  return encoder;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

double finish_opusenc(Encoder& encoder) {
  ::close(encoder.input);
  int status = 0;
  rusage usage{};
  if (::wait4(encoder.pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The floor under the writer's cost: one track's piece files made with the same libraries and
// settings, without the writer's timeline, gate, hold-back or journal of closed pieces.
class MinimalPieces {
 public:
  MinimalPieces(fs::path folder, std::uint32_t serial) : folder_(std::move(folder)), serial_(serial) {
    const auto shape = velmor::pieces::align::resampler_shape(kRate);
    auto made = velmor::pieces::resampler::FftResampler::create(kRate, kOpusRate, shape.input_chunk,
                                                                 shape.sub_chunks);
    if (made) resampler_ = std::move(*made);
  }
  ~MinimalPieces() { close_file(); }
  MinimalPieces(const MinimalPieces&) = delete;
  MinimalPieces& operator=(const MinimalPieces&) = delete;
  bool ok() const { return resampler_ != nullptr && !failed_; }

  // One source chunk of 44.1 kHz mono; answers false on any failure.
  bool write(std::span<const float> chunk, double& cpu_seconds) {
    const double before = thread_cpu_seconds();
    bool good = true;
    if (!file_open_) good = open_file();
    if (good) {
      resampled_.clear();
      resampler_->process(chunk, resampled_);
      for (float sample : resampled_) {
        frame_[frame_used_++] = sample;
        if (frame_used_ == frame_.size()) {
          frame_used_ = 0;
          good = encode_frame() && good;
        }
      }
      if (packets_ * velmor::pieces::opus_ogg::kFrameSamples >= kPieceSamples) good = close_file() && good;
    }
    cpu_seconds += thread_cpu_seconds() - before;
    failed_ = failed_ || !good;
    return good;
  }

  bool finish(double& cpu_seconds) {
    const double before = thread_cpu_seconds();
    const bool good = close_file();
    cpu_seconds += thread_cpu_seconds() - before;
    return good;
  }

 private:
  static constexpr std::uint64_t kPieceSamples =
      velmor::pieces::writer::WriterSettings{}.piece_length_ms * kOpusRate / 1000;

  bool open_file() {
    const fs::path path = folder_ / ("peer-" + std::to_string(serial_) + "-" + std::to_string(files_++) + ".opus");
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || !encoder_) return false;
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(static_cast<opus_int32>(kBitRate)));
    opus_encoder_ctl(encoder_, OPUS_SET_VBR(1));
    opus_encoder_ctl(encoder_, OPUS_SET_DTX(0));
    opus_encoder_ctl(encoder_, OPUS_SET_VBR_CONSTRAINT(opus_ogg::kConstrainedVbr ? 1 : 0));
    opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(opus_ogg::kVoiceSignal ? OPUS_SIGNAL_VOICE : OPUS_AUTO));
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(opus_ogg::kComplexity));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&lookahead));
    crypto_hash_sha256_init(&sha_);
    ogg_stream_init(&stream_, static_cast<int>(serial_ + files_));
    file_open_ = true;
    packets_ = 0;
    pages_ = 0;
    packet_no_ = 0;
    auto head = opus_ogg::opus_head(static_cast<std::uint16_t>(lookahead));
    auto tags = opus_ogg::opus_tags();
    return packet_in(head.data(), head.size(), 0, true, false) && packet_in(tags.data(), tags.size(), 0, true, false) &&
           flush();
  }

  bool encode_frame() {
    const opus_int32 size = opus_encode_float(encoder_, frame_.data(), static_cast<int>(frame_.size()),
                                              packet_.data(), static_cast<opus_int32>(packet_.size()));
    if (size < 0) return false;
    ++packets_;
    const bool ends_page = packets_ % opus_ogg::kPacketsPerPage == 0;
    if (!packet_in(packet_.data(), static_cast<std::size_t>(size),
                   static_cast<std::int64_t>(packets_ * opus_ogg::kFrameSamples), ends_page, false))
      return false;
    if (!ends_page) return true;
    if (!flush()) return false;
    if (++pages_ % opus_ogg::kPagesPerSync == 0 && ::fsync(fd_) != 0) return false;
    return true;
  }

  bool packet_in(unsigned char* data, std::size_t size, std::int64_t granule, bool end_page, bool end_stream) {
    ogg_packet packet{};
    packet.packet = data;
    packet.bytes = static_cast<long>(size);
    packet.b_o_s = packet_no_ == 0 ? 1 : 0;
    packet.e_o_s = end_stream ? 1 : 0;
    packet.granulepos = granule;
    packet.packetno = packet_no_++;
    if (ogg_stream_packetin(&stream_, &packet) != 0) return false;
    if (!end_page) return true;
    ogg_page page;
    while (ogg_stream_flush(&stream_, &page) != 0) {
      if (!buffered(page.header, static_cast<std::size_t>(page.header_len)) ||
          !buffered(page.body, static_cast<std::size_t>(page.body_len)))
        return false;
    }
    return true;
  }

  bool buffered(const unsigned char* data, std::size_t size) {
    crypto_hash_sha256_update(&sha_, data, size);
    while (size > 0) {
      const std::size_t k = std::min(size, buffer_.size() - buffer_used_);
      std::memcpy(buffer_.data() + buffer_used_, data, k);
      buffer_used_ += k;
      data += k;
      size -= k;
      if (buffer_used_ == buffer_.size() && !flush()) return false;
    }
    return true;
  }

  bool flush() {
    const bool good = write_all(fd_, buffer_.data(), buffer_used_);
    buffer_used_ = 0;
    return good;
  }

  bool close_file() {
    if (!file_open_) return true;
    file_open_ = false;
    // The last packet ends the stream, as a finished piece's does.
    bool good = true;
    if (frame_used_ > 0) {
      std::fill(frame_.begin() + static_cast<std::ptrdiff_t>(frame_used_), frame_.end(), 0.0f);
      frame_used_ = 0;
      const opus_int32 size = opus_encode_float(encoder_, frame_.data(), static_cast<int>(frame_.size()),
                                                packet_.data(), static_cast<opus_int32>(packet_.size()));
      good = size >= 0 && packet_in(packet_.data(), static_cast<std::size_t>(size),
                                    static_cast<std::int64_t>((packets_ + 1) * opus_ogg::kFrameSamples), true, true);
    } else {
      // An empty end-of-stream packet keeps the stream well formed without one more frame.
      unsigned char none = 0;
      good = packet_in(&none, 0, static_cast<std::int64_t>(packets_ * opus_ogg::kFrameSamples), true, true);
    }
    good = flush() && good;
    good = ::fsync(fd_) == 0 && good;
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&sha_, digest.data());
    good = ::close(fd_) == 0 && good;
    fd_ = -1;
    ogg_stream_clear(&stream_);
    opus_encoder_destroy(encoder_);
    encoder_ = nullptr;
    return good;
  }

  fs::path folder_;
  std::uint32_t serial_;
  std::unique_ptr<velmor::pieces::resampler::FftResampler> resampler_;
  std::vector<float> resampled_;
  std::array<float, opus_ogg::kFrameSamples> frame_{};
  std::size_t frame_used_ = 0;
  std::array<unsigned char, opus_ogg::kMaxPacketBytes> packet_{};
  std::array<unsigned char, 8192> buffer_{};
  std::size_t buffer_used_ = 0;
  crypto_hash_sha256_state sha_{};
  ogg_stream_state stream_{};
  OpusEncoder* encoder_ = nullptr;
  int fd_ = -1;
  bool file_open_ = false;
  bool failed_ = false;
  std::uint64_t packets_ = 0, pages_ = 0, files_ = 0;
  std::int64_t packet_no_ = 0;
};

// One figure beside its goal; false when the goal is missed.
bool report_ratio(const char* what, double ratio, double goal) {
  const bool met = ratio <= goal;
  std::printf("%s: %.2f (goal <= %.2f) %s\n", what, ratio, goal, met ? "met" : "MISSED");
  return met;
}


// What a writer closed, counted on whichever thread closed it.
struct Output {
  std::atomic<std::size_t> pieces{0};
  std::atomic<std::uint64_t> bytes{0};
  void add(const std::vector<velmor::pieces::ClosedPiece>& closed) {
    pieces += closed.size();
    for (const auto& p : closed) bytes += p.bytes;
  }
};

// The whole road for both tracks: a data callback into each track's pump, the pump's thread into
// the shared writer through its chunk sink. Each track has its own clock, moved by exactly the audio
// handed over, so the bench may run faster than real time without the timestamps drifting.
class Road {
 public:
  bool start(const fs::path& folder, std::span<const Track> tracks, std::uint64_t origin, std::string& error) {
    namespace writer = velmor::pieces::writer;
    auto made = writer::PieceWriter::create(folder, tracks, origin, {}, 0);
    if (!made) {
      error = made.error().text();
      return false;
    }
    shared_ = std::make_shared<writer::SharedWriter>();
    shared_->writer.emplace(std::move(*made));
    auto inner = writer::chunk_sink(
        shared_, [this](std::vector<velmor::pieces::ClosedPiece> closed) { output.add(closed); },
        [this](std::string text) {
          std::lock_guard lock(failure_mutex_);
          failure_ = std::move(text);
        });
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      Lane& lane = lanes_[t];
      lane.clock = std::make_shared<velmor::ManualClock>(origin);
      auto slot = std::make_shared<velmor::capture::SinkSlot>([&lane, inner](AudioChunk chunk) {
        const std::size_t count = chunk.samples.size();
        inner(std::move(chunk));
        lane.delivered += count;
        lane.pump_cpu = thread_cpu_seconds();  // this pump thread's whole cost so far
      });
      auto pump = velmor::capture::pump::start_pump(tracks[t], slot, std::make_shared<velmor::capture::DeliveryRecord>(),
                                                    lane.clock);
      if (!pump) {
        error = "the pump did not start";
        return false;
      }
      lane.pump = std::move(*pump);
      lane.context.emplace(*lane.pump, kChannels, kRate);
    }
    return true;
  }

  // Hands over one second of interleaved stereo for track `t` in 10 ms callbacks, after waiting
  // until the pump has delivered all but `kLeadSamples` of what came before.
  void second(std::size_t t, const std::vector<float>& stereo) {
    Lane& lane = lanes_[t];
    while (lane.pushed > lane.delivered.load() + kLeadSamples)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double before = thread_cpu_seconds();
    for (std::size_t at = 0; at + kChunk * kChannels <= stereo.size(); at += kChunk * kChannels) {
      lane.clock->advance(std::chrono::milliseconds(10));
      velmor::capture::pump::on_input<float>(*lane.context, stereo.data() + at, kChunk * kChannels);
      lane.pushed += kChunk;
    }
    callback_cpu_ += thread_cpu_seconds() - before;
  }

  // Stops the pumps (each delivers what its rings still hold) and closes the writer at `end_ms`.
  // Answers the road's CPU time, or a negative value when audio was lost or the writer failed.
  double finish(std::uint64_t end_ms, std::string& error) {
    for (auto& lane : lanes_) {
      lane.context.reset();
      lane.pump.reset();
      if (lane.delivered.load() != lane.pushed) {
        error = "the road dropped " + std::to_string(lane.pushed - lane.delivered.load()) + " samples";
        return -1;
      }
    }
    const double before = thread_cpu_seconds();
    std::optional<velmor::pieces::writer::PieceWriter> writer;
    {
      std::lock_guard lock(shared_->mutex);
      writer.swap(shared_->writer);
    }
    auto closed = std::move(*writer).close(end_ms);
    const double closing = thread_cpu_seconds() - before;
    if (!closed) {
      error = closed.error().text();
      return -1;
    }
    output.add(*closed);
    std::lock_guard lock(failure_mutex_);
    if (failure_) {
      error = *failure_;
      return -1;
    }
    return callback_cpu_ + closing + lanes_[0].pump_cpu.load() + lanes_[1].pump_cpu.load();
  }

  Output output;

 private:
  struct Lane {
    std::shared_ptr<velmor::ManualClock> clock;
    std::unique_ptr<velmor::capture::pump::PumpHandle> pump;
    std::optional<velmor::capture::pump::InputContext> context;
    std::size_t pushed = 0;
    std::atomic<std::size_t> delivered{0};
    std::atomic<double> pump_cpu{0};
  };
  std::shared_ptr<velmor::pieces::writer::SharedWriter> shared_;
  std::array<Lane, 2> lanes_;
  double callback_cpu_ = 0;
  std::mutex failure_mutex_;
  std::optional<std::string> failure_;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t minutes = 60;
  std::string opusenc = "opusenc";
  bool compare = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      minutes = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--opusenc" && i + 1 < argc) {
      opusenc = argv[++i];
    } else if (arg == "--no-opusenc") {
      compare = false;
    } else {
      std::fprintf(stderr, "usage: %s [--minutes N] [--opusenc PATH] [--no-opusenc]\n", argv[0]);
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);

  const fs::path folder = velmor::bench::scratch_folder("velmor-pieces-bench");
  const auto& tracks = velmor::bench::kWriterTracks;
  const std::uint64_t origin = velmor::bench::kWriterOrigin;
  auto writer = velmor::bench::start_writer(folder);
  if (!writer) return 1;
  Road road;
  if (std::string error; !road.start(folder / "road", tracks, origin, error)) {
    std::fprintf(stderr, "the road did not start: %s\n", error.c_str());
    return 1;
  }
  Encoder encoders[2];
  if (compare) {
    for (int t = 0; t < 2; ++t) {
      encoders[t] = start_opusenc(opusenc, folder / (t == 0 ? "mic.opus" : "call.opus"));
      if (encoders[t].pid < 0) {
        std::fprintf(stderr, "%s did not start\n", opusenc.c_str());
        return 1;
      }
    }
  }

  MinimalPieces bare[2] = {MinimalPieces(folder, 1), MinimalPieces(folder, 2)};
  for (const auto& peer : bare) {
    if (!peer.ok()) {
      std::fprintf(stderr, "the minimal program did not start\n");
      return 1;
    }
  }
  double bare_seconds = 0;

  // The same two voices for every side.
  Voice voices[2] = {Voice(1, 120, kRate), Voice(2, 210, kRate)};
  std::vector<float> mono(kRate), stereo(kRate * kChannels);
  std::vector<std::int16_t> pcm(kRate * kChannels);
  double ours = 0;
  Output alone;
  for (std::uint64_t s = 0; s < minutes * 60; ++s) {
    for (int t = 0; t < 2; ++t) {
      // A stereo pair a little apart, and the mono the callback makes of it.
      voices[t].fill(mono);
      float previous = 0;
      for (std::size_t i = 0; i < mono.size(); ++i) {
        stereo[2 * i] = mono[i];
        stereo[2 * i + 1] = 0.8f * mono[i] + 0.15f * previous;
        previous = mono[i];
        mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
      }
      if (compare) {
        for (std::size_t i = 0; i < stereo.size(); ++i) {
          pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(stereo[i], -1.0f, 1.0f) * 32767.0f));
        }
        if (!write_all(encoders[t].input, pcm.data(), pcm.size() * sizeof(std::int16_t))) {
          std::fprintf(stderr, "opusenc stopped reading\n");
          return 1;
        }
      }
      for (std::size_t c = 0; c < kRate / kChunk; ++c) {
        if (!bare[t].write(std::span<const float>(mono).subspan(c * kChunk, kChunk), bare_seconds)) {
          std::fprintf(stderr, "the minimal program failed\n");
          return 1;
        }
      }
      std::vector<AudioChunk> chunks;
      for (std::size_t c = 0; c < kRate / kChunk; ++c) {
        AudioChunk chunk;
        chunk.track = tracks[t];
        chunk.sample_rate = kRate;
        chunk.captured_at_ms = origin + s * 1000 + c * 10;
        chunk.samples.assign(mono.begin() + static_cast<std::ptrdiff_t>(c * kChunk),
                             mono.begin() + static_cast<std::ptrdiff_t>((c + 1) * kChunk));
        chunks.push_back(std::move(chunk));
      }
      const double before = thread_cpu_seconds();
      for (auto& chunk : chunks) {
        auto closed = writer->write_chunk(std::move(chunk));
        if (!closed) {
          std::fprintf(stderr, "the writer failed: %s\n", closed.error().text().c_str());
          return 1;
        }
        alone.add(*closed);
      }
      ours += thread_cpu_seconds() - before;
      road.second(static_cast<std::size_t>(t), stereo);
    }
  }
  const double before = thread_cpu_seconds();
  auto closed = std::move(*writer).close(minutes * 60'000);
  ours += thread_cpu_seconds() - before;
  if (!closed) {
    std::fprintf(stderr, "the writer failed: %s\n", closed.error().text().c_str());
    return 1;
  }
  alone.add(*closed);
  for (auto& peer : bare) {
    if (!peer.finish(bare_seconds)) {
      std::fprintf(stderr, "the minimal program failed\n");
      return 1;
    }
  }
  std::string road_error;
  const double whole = road.finish(minutes * 60'000, road_error);
  if (whole < 0) {
    std::fprintf(stderr, "the road failed: %s\n", road_error.c_str());
    return 1;
  }

  const double audio_seconds = static_cast<double>(minutes) * 60.0;
  auto rate_of = [&](std::uint64_t bytes) { return static_cast<double>(bytes) * 8 / 1000 / audio_seconds / 2; };
  std::printf("audio: %llu min per track, 2 tracks, %u Hz stereo from the source\n",
              static_cast<unsigned long long>(minutes), kRate);
  std::printf("writer alone: %.3f s CPU, %zu pieces, %.1f kbit/s per track\n", ours, alone.pieces.load(),
              rate_of(alone.bytes.load()));
  std::printf("whole road (callback, pump, writer): %.3f s CPU, %zu pieces, %.1f kbit/s per track\n", whole,
              road.output.pieces.load(), rate_of(road.output.bytes.load()));
  std::printf("real-time factor (recording time / CPU time, both tracks): writer %.1f x, road %.1f x\n",
              audio_seconds / ours, audio_seconds / whole);
  std::printf("minimal program (resampler, libopus, libogg, SHA-256, files) at the same settings: %.3f s CPU\n",
              bare_seconds);
  bool met = report_ratio("CPU-time ratio (writer / minimal)", ours / bare_seconds, kGoalMinimal);
  std::printf("CPU-time ratio (road / minimal): %.2f (not judged: the road adds the callback and the pump)\n",
              whole / bare_seconds);
  if (compare) {
    double theirs = 0;
    for (auto& encoder : encoders) {
      const double seconds = finish_opusenc(encoder);
      if (seconds < 0) {
        std::fprintf(stderr, "opusenc failed\n");
        return 1;
      }
      theirs += seconds;
    }
    const auto size = fs::file_size(folder / "mic.opus") + fs::file_size(folder / "call.opus");
    std::printf("opusenc at the same settings, 44.1 kHz stereo downmixed: %.3f s CPU, %.1f kbit/s per track\n",
                theirs, rate_of(size));
    met = report_ratio("CPU-time ratio (writer / opusenc)", ours / theirs, kGoalOpusenc) && met;
    met = report_ratio("CPU-time ratio (road / opusenc)", whole / theirs, kGoalOpusenc) && met;
  }
  fs::remove_all(folder);
  return met ? 0 : 1;
}

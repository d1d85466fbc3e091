#include "transcribe/timeline.h"

#include <ogg/ogg.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <variant>

#include "pieces/ogg_pages.h"

namespace velmor::transcribe::timeline {
namespace {

constexpr std::size_t kMaxPacketFrames = 5760;  // 120 ms at 48 kHz, the longest Opus packet
constexpr std::size_t kReadStep = 8192;

TimelineError audio(std::string text) { return {TimelineError::Kind::Audio, std::move(text)}; }

// The packets of the stream's first logical stream, each with the granule position of its page.
class PacketReader {
 public:
  PacketReader() = default;
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;
  ~PacketReader() {
    if (started_) ogg_stream_clear(&stream_);
  }

  Result<void, TimelineError> open(const std::filesystem::path& path, bool follow_link) {
    if (auto opened = pages_.open(path, follow_link); !opened)
      return unexpected(TimelineError{TimelineError::Kind::File, opened.error().message()});
    return {};
  }

  struct Packet {
    std::span<const unsigned char> bytes;
    std::int64_t granule = 0;
  };

  // The next packet; none at the end of the stream.
  Result<std::optional<Packet>, TimelineError> next() {
    for (;;) {
      if (started_) {
        ogg_packet packet;
        const int got = ogg_stream_packetout(&stream_, &packet);
        if (got < 0) return unexpected(audio("a packet is missing from the stream"));
        if (got > 0) {
          return Packet{{packet.packet, static_cast<std::size_t>(packet.bytes)}, page_granule_};
        }
      }
      if (ended_) return std::optional<Packet>{};
      auto step = pages_.next();
      if (!step) return unexpected(audio(step.error().message()));
      if (const auto* stop = std::get_if<pieces::ogg::Stop>(&*step)) {
        if (*stop == pieces::ogg::Stop::damaged) return unexpected(audio("a damaged page"));
        if (*stop == pieces::ogg::Stop::cut_short) return unexpected(audio("the stream ends inside a page"));
        return std::optional<Packet>{};
      }
      const auto& page = std::get<pieces::ogg::Page>(*step);
      if (!started_) {
        ogg_stream_init(&stream_, static_cast<int>(page.serial));
        started_ = true;
      }
      ogg_page raw{page.header.data(), static_cast<long>(page.header.size()), page.body.data(),
                   static_cast<long>(page.body.size())};
      // Pages of another logical stream are not part of the piece's audio.
      if (ogg_stream_pagein(&stream_, &raw) != 0) continue;
      page_granule_ = page.granule;
      if (page.eos) ended_ = true;
    }
  }

 private:
  pieces::ogg::PageReader pages_{kReadStep};
  ogg_stream_state stream_{};
  bool started_ = false;
  bool ended_ = false;
  std::int64_t page_granule_ = 0;
};

struct DecoderFree {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

}  // namespace

std::vector<double> design_taps(std::size_t first, std::size_t last, std::size_t n) {
  std::vector<double> taps;
  if (first >= last) return taps;
  taps.reserve(last - first);
  const double span = static_cast<double>(n > 1 ? n - 1 : 1);
  for (std::size_t i = first; i < last; ++i) {
    const double index = static_cast<double>(i);
    const double m = index - static_cast<double>(kTapCentre);
    const double sinc = m == 0 ? 0.3 : std::sin(0.3 * std::numbers::pi * m) / (std::numbers::pi * m);
    const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * index / span) +
                          0.08 * std::cos(4 * std::numbers::pi * index / span);
    taps.push_back(window * sinc);
  }
  return taps;
}

std::vector<float> narrow_to_f32(std::span<const double> taps) {
  std::vector<float> out(taps.size());
  std::transform(taps.begin(), taps.end(), out.begin(), [](double v) { return static_cast<float>(v); });
  return out;
}

std::array<float, kTapCount> build_decimation_taps() {
  auto raw = design_taps(0, kTapCount, kTapCount);
  double sum = 0;
  for (const double tap : raw) sum += tap;
  for (double& tap : raw) tap /= sum;
  const auto narrow = narrow_to_f32(raw);
  std::array<float, kTapCount> table{};
  std::copy(narrow.begin(), narrow.end(), table.begin());
  return table;
}

const std::array<float, kTapCount>& filter_kernel() {
  static const std::array<float, kTapCount> kernel = build_decimation_taps();
  return kernel;
}

void push_first_channel(std::vector<float>& target, std::span<const float> source, std::size_t channels,
                        std::size_t from, std::size_t to) {
  if (from >= to) return;
  target.reserve(target.size() + (to - from));
  for (std::size_t k = from; k < to; ++k) target.push_back(source[k * channels]);
}

std::string TimelineError::display() const {
  return (kind == Kind::File ? "piece file: " : "piece audio: ") + text;
}

namespace {

// Pieces are the program's own files and never links; the speed sample is a resource that a
// package may link into place.
Result<std::vector<float>, TimelineError> decode(const std::filesystem::path& path,
                                                 std::optional<std::uint64_t> limit_ms, bool follow_link) {
  PacketReader reader;
  TRY(reader.open(path, follow_link));

  auto head = TRY(reader.next());
  if (!head) return unexpected(audio("empty stream"));
  const auto bytes = head->bytes;
  if (bytes.size() < 19 || std::memcmp(bytes.data(), "OpusHead", 8) != 0)
    return unexpected(audio("no OpusHead"));
  const std::size_t channels = bytes[9] < 2 ? 1 : 2;
  const std::uint64_t pre_skip = bytes[10] | (static_cast<std::uint64_t>(bytes[11]) << 8);

  int status = OPUS_OK;
  std::unique_ptr<OpusDecoder, DecoderFree> decoder(
      opus_decoder_create(48'000, static_cast<int>(channels), &status));
  if (status != OPUS_OK || !decoder) return unexpected(audio(opus_strerror(status)));
  std::vector<float> pcm(kMaxPacketFrames * channels);

  // Without a limit the mark is out of reach: no count of samples gets to it.
  const std::uint64_t stop_mark =
      limit_ms ? *limit_ms * 48 + pre_skip : std::numeric_limits<std::uint64_t>::max();
  std::vector<float> samples;
  std::int64_t last_granule = 0;
  bool any_audio = false;
  bool tags_possible = true;
  for (;;) {
    if (samples.size() >= stop_mark) break;
    auto packet = TRY(reader.next());
    if (!packet) break;
    const auto data = packet->bytes;
    if (tags_possible) {
      tags_possible = false;
      if (data.size() >= 8 && std::memcmp(data.data(), "OpusTags", 8) == 0) continue;
    }
    const int frames = opus_decode_float(decoder.get(), data.data(), static_cast<opus_int32>(data.size()),
                                         pcm.data(), static_cast<int>(kMaxPacketFrames), 0);
    if (frames < 0) return unexpected(audio(opus_strerror(frames)));
    const auto count = static_cast<std::size_t>(frames);
    if (channels == 1) {
      samples.insert(samples.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(count));
    } else {
      push_first_channel(samples, pcm, channels, 0, count);
    }
    last_granule = packet->granule;
    any_audio = true;
  }

  std::uint64_t total = samples.size();
  if (any_audio && total < stop_mark) {
    const std::uint64_t granule = static_cast<std::uint64_t>(std::max<std::int64_t>(last_granule, 0));
    total = std::max(std::min(pre_skip, total), std::min(granule, total));
  }
  if (total <= pre_skip) return std::vector<float>{};
  samples.resize(total);
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(pre_skip));
  if (limit_ms && samples.size() > *limit_ms * 48) samples.resize(*limit_ms * 48);
  return samples;
}

}  // namespace

Result<std::vector<float>, TimelineError> decode_piece(const std::filesystem::path& path,
                                                       std::optional<std::uint64_t> limit_ms) {
  return decode(path, limit_ms, false);
}

std::vector<std::int16_t> downsample_16k(std::span<const float> input) {
  const auto& kernel = filter_kernel();
  const std::size_t n = input.size();
  std::vector<std::int16_t> out((n + 2) / 3);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t centre = 3 * i;
    const std::size_t first = centre >= kTapCentre ? 0 : kTapCentre - centre;
    const std::size_t last = std::min(kTapCount, n + kTapCentre - centre);  // one past the last tap
    float sum = 0;
    for (std::size_t k = first; k < last; ++k) sum += kernel[k] * input[centre + k - kTapCentre];
    const double scaled = std::round(static_cast<double>(sum) * 32768.0);
    out[i] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
  }
  return out;
}

Result<std::vector<std::int16_t>, TimelineError> track_timeline(std::span<const formats::PieceRef> pieces,
                                                                std::uint64_t total_ms,
                                                                std::span<const formats::Span> silence) {
  std::vector<std::int16_t> timeline(total_ms * 16, 0);
  std::vector<const formats::PieceRef*> order;
  order.reserve(pieces.size());
  for (const auto& piece : pieces) order.push_back(&piece);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return a->start_offset_ms != b->start_offset_ms ? a->start_offset_ms < b->start_offset_ms : a->n < b->n;
  });

  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& piece = *order[i];
    const std::uint64_t start = piece.start_offset_ms;
    std::uint64_t end = start + piece.duration_ms;
    if (i + 1 < order.size()) end = std::min(end, order[i + 1]->start_offset_ms);
    const std::uint64_t visible = std::min(total_ms, end) > start ? std::min(total_ms, end) - start : 0;
    auto decoded = TRY(decode_piece(piece.path, visible + 100));
    const auto samples = downsample_16k(decoded);
    const std::uint64_t from = start * 16;
    const std::uint64_t to = std::min<std::uint64_t>({from + samples.size(), end * 16, timeline.size()});
    if (to > from)
      std::copy_n(samples.begin(), to - from, timeline.begin() + static_cast<std::ptrdiff_t>(from));
  }

  for (const auto& span : silence) {
    const std::uint64_t from = span.from_ms * 16;
    const std::uint64_t to = std::min<std::uint64_t>(span.to_ms * 16, timeline.size());
    if (to > from)
      std::fill(timeline.begin() + static_cast<std::ptrdiff_t>(from),
                timeline.begin() + static_cast<std::ptrdiff_t>(to), 0);
  }
  return timeline;
}

Result<std::vector<float>, std::string> read_sample_file(const std::filesystem::path& path) {
  auto decoded = decode(path, std::nullopt, true);
  if (!decoded) return unexpected(decoded.error().display());
  const auto samples = downsample_16k(*decoded);
  std::vector<float> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(),
                 [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; });
  return out;
}

}  // namespace velmor::transcribe::timeline

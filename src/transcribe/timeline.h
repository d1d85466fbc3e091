#pragma once
// A finished recording's piece files as the audio the speech engines take: 16 kHz mono, one
// continuous timeline per track, every piece at its own start offset and silence where no piece
// lies or nothing may be heard. Pure functions; the only state is the low-pass kernel.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/transcription.h"
#include "util/result.h"

namespace velmor::transcribe::timeline {

inline constexpr std::size_t kTapCount = 97;
inline constexpr std::size_t kTapCentre = 48;

// The raw taps of indexes [first, last) of an `n`-tap Blackman-windowed low-pass at 0.15 of the
// rate, in double precision; the centre stays at 48 whatever `n` is.
std::vector<double> design_taps(std::size_t first, std::size_t last, std::size_t n);
std::vector<float> narrow_to_f32(std::span<const double> taps);
// The 97 taps normalised to a unit sum, then narrowed: computed here, no caching.
std::array<float, kTapCount> build_decimation_taps();
// The decimation taps of the 48 kHz to 16 kHz step: built by the first caller, shared after.
const std::array<float, kTapCount>& filter_kernel();

// Appends the first channel of frames [from, to) of interleaved `source`.
void push_first_channel(std::vector<float>& target, std::span<const float> source, std::size_t channels,
                        std::size_t from, std::size_t to);

struct TimelineError {
  enum class Kind : std::uint8_t { File, Audio };
  Kind kind = Kind::Audio;
  std::string text;
  // "piece file: …" or "piece audio: …".
  std::string display() const;
  friend bool operator==(const TimelineError&, const TimelineError&) = default;
};

// The piece's 48 kHz mono samples (a link is refused) without its pre-skip, trimmed at its last granule
// position; with a limit, at most limit_ms × 48 samples and nothing decoded beyond them.
Result<std::vector<float>, TimelineError> decode_piece(const std::filesystem::path& path,
                                                       std::optional<std::uint64_t> limit_ms);

// ⌈n / 3⌉ 16-bit samples at 16 kHz from n samples at 48 kHz.
std::vector<std::int16_t> downsample_16k(std::span<const float> input);

// Exactly total_ms × 16 samples: the pieces at their offsets (each cut at the next one's start),
// silence elsewhere and over every silence span; the first piece that fails fails the track.
Result<std::vector<std::int16_t>, TimelineError> track_timeline(std::span<const formats::PieceRef> pieces,
                                                                std::uint64_t total_ms,
                                                                std::span<const formats::Span> silence);

// A whole Ogg Opus file as 16 kHz floats (the 16-bit value / 32768), or the error's display text.
// Unlike a piece, it may be reached through a link.
Result<std::vector<float>, std::string> read_sample_file(const std::filesystem::path& path);

}  // namespace velmor::transcribe::timeline

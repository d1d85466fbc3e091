#pragma once
// Finding where a speech model went wrong on a track: lines it repeats, phrases it loops inside a
// line, text it invents over silence. Pure functions over segments, text and the track's samples;
// the track run re-transcribes what they mark and merges what comes back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/device_api.h"

namespace velmor::transcribe::loops {

using formats::Language;
using formats::Seg;
using Window = std::array<double, 2>;  // [from, to] in seconds

struct LoopMarks {
  std::vector<Window> windows;
  std::vector<bool> marked;  // one per segment
};

struct LoopFindings {
  std::vector<std::size_t> heard;  // indexes of the segments that are not silent
  std::vector<Window> windows;
};

// Audio [start, start + length) is transcribed again; a segment whose midpoint lies in
// [keep_from, keep_to) is kept from it.
struct RedoWindow {
  double start = 0;
  double length = 0;
  double keep_from = 0;
  double keep_to = 0;
  friend bool operator==(const RedoWindow&, const RedoWindow&) = default;
};

// One piece of audio transcribed in one language (none: the engine's own detection).
struct LanguageAttempt {
  std::optional<Language> language;
  std::vector<Seg> segments;
};

// Lower-case words (letters, numbers and "_") joined by single spaces.
std::string normalize(std::string_view text);
bool repeats_phrase(std::string_view text);
bool is_silent(const Seg& segment, std::span<const std::int16_t> samples, std::uint32_t rate);
bool is_clean(const Seg& segment, std::span<const std::int16_t> samples, std::uint32_t rate);
LoopMarks mark_loops(const std::vector<Seg>& segments, std::size_t minimum_run, double padding);
LoopFindings find_loop_windows(const std::vector<Seg>& segments, std::span<const std::int16_t> samples,
                               std::uint32_t rate);
std::vector<RedoWindow> redo_windows(double from, double to);
std::optional<double> mean_logprob(const std::vector<Seg>& segments);
LanguageAttempt pick_language(const std::vector<LanguageAttempt>& attempts, std::optional<Language> planned);
std::vector<Seg> merge_recovered(std::vector<Seg> fresh, const std::vector<Seg>& track,
                                 const std::vector<std::size_t>& flagged);

// Whether the known hallucination lines are found in the text (trimmed of white space first).
bool looks_hallucinated(std::string_view text);
// Whether a normalised text is only a row of four or more yes and okay words.
bool is_affirmation_row(std::string_view normalized);

}  // namespace velmor::transcribe::loops

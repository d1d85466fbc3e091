#pragma once
// A track's language plan: where it holds speech, what a few 30-second windows of that speech
// sound like, and a vote between the job's expected languages. Made once per track and kept in
// the job journal, so a resumed job is not planned again.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transcribe/track.h"

namespace velmor::transcribe::lang {

using Interval = std::pair<double, double>;          // [start, end] in seconds
using LanguageWindow = std::pair<Language, double>;  // the window's best language and its score

inline constexpr double kLeastSpeechSec = 3.0;

// Speech by frame energy (30 ms frames above -45 dB), short pauses bridged, short bursts dropped.
std::vector<Interval> speech_intervals(std::span<const std::int16_t> samples);
std::vector<double> probe_starts(double duration_sec, double window_sec = 30.0, std::size_t most = 8);
// Of (ar, en), those the job expects; both when it expects neither.
std::vector<Language> expected_order(const std::vector<Language>& expected_languages);

struct VoteResult {
  std::optional<Language> winner;
  std::vector<Language> alternatives;
  friend bool operator==(const VoteResult&, const VoteResult&) = default;
};
VoteResult vote(const std::vector<LanguageWindow>& windows, double threshold = 0.4,
                std::size_t least_count = 2);

struct Probes {
  std::vector<LanguageWindow> windows;
  bool other_language = false;              // some window gave a language other than English at least 0.5
  std::optional<std::string> load_failure;  // the first Load text, when one came
};
// Reads the language of up to eight windows of speech. Only a stop request fails it.
Result<Probes, TrackError> probe_windows(SpeechEngine& engine, const std::vector<Language>& expected,
                                         std::span<const std::int16_t> samples,
                                         const std::vector<Interval>& intervals,
                                         const StopCheck& should_stop);

// The plan of samples already read; `engine` none leaves the track unprobed. `from_track_run`
// is the track run's own planning: no probe failure counts and `arabic` stays false.
Result<formats::Plan, TrackError> make_plan(SpeechEngine* engine, const std::vector<Language>& expected,
                                            std::span<const std::int16_t> samples,
                                            const StopCheck& should_stop, bool from_track_run);

Result<TrackWork, TrackError> plan_language(TrackAudioSource& audio, SpeechEngine* engine, const Job& job,
                                            Track track, TrackWork work, const StopCheck& should_stop,
                                            const SaveWork& save_work);

}  // namespace velmor::transcribe::lang

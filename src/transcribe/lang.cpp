#include "transcribe/lang.h"

#include <algorithm>
#include <cmath>

#include "transcribe/jobs.h"

namespace velmor::transcribe::lang {
namespace {

constexpr std::size_t kFrame = 480;
constexpr double kFrameSec = 0.03;
constexpr double kSpeechDb = -45.0;
constexpr double kBridgeSec = 0.5;
constexpr double kShortestSec = 0.25;
constexpr double kWindowSec = 30.0;
constexpr std::size_t kWindowSamples = 480000;
constexpr std::size_t kShortestWindow = 16000;
constexpr double kSameStart = 1e-6;
constexpr double kOtherLanguage = 0.5;
constexpr double kLeastMass = 0.4;

double probability(const LanguageProbabilities& p, Language language) {
  auto it = p.find(language == Language::ar ? "ar" : "en");
  return it == p.end() ? 0.0 : std::max(it->second, 0.0);
}

}  // namespace

std::vector<Interval> speech_intervals(std::span<const std::int16_t> samples) {
  std::vector<Interval> intervals;
  std::optional<Interval> open;
  auto close = [&] {
    if (open && open->second - open->first >= kShortestSec) intervals.push_back(*open);
    open.reset();
  };
  for (std::size_t k = 0; k * kFrame < samples.size(); ++k) {
    const std::size_t from = k * kFrame;
    const std::size_t to = std::min(from + kFrame, samples.size());
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
      const double x = samples[i] / 32768.0;
      sum += x * x;
    }
    const double mean = sum / static_cast<double>(to - from);
    if (!(mean > 0) || !(10.0 * std::log10(mean) > kSpeechDb)) continue;
    const double t0 = static_cast<double>(k) * kFrameSec;
    const double t1 = static_cast<double>(k + 1) * kFrameSec;
    if (open && t0 - open->second <= kBridgeSec) {
      open->second = t1;
    } else {
      close();
      open = Interval{t0, t1};
    }
  }
  close();
  return intervals;
}

std::vector<double> probe_starts(double duration_sec, double window_sec, std::size_t most) {
  const double per_minute = duration_sec < 60.0 ? 0.0 : std::floor(duration_sec / 60.0);
  const auto count = std::min<std::size_t>(most, static_cast<std::size_t>(per_minute));
  const double first = duration_sec > 360.0 ? 60.0 : 0.0;
  const double last = std::max(duration_sec - window_sec, first);
  if (count >= 2 && last > first) {
    std::vector<double> starts;
    for (std::size_t i = 0; i < count; ++i) {
      starts.push_back(first + static_cast<double>(i) * (last - first) / static_cast<double>(count - 1));
    }
    return starts;
  }
  return {first};
}

std::vector<Language> expected_order(const std::vector<Language>& expected_languages) {
  std::vector<Language> order;
  for (Language language : {Language::ar, Language::en}) {
    if (std::find(expected_languages.begin(), expected_languages.end(), language) !=
        expected_languages.end()) {
      order.push_back(language);
    }
  }
  if (order.empty()) order = {Language::ar, Language::en};
  return order;
}

VoteResult vote(const std::vector<LanguageWindow>& windows, double threshold, std::size_t least_count) {
  std::vector<std::pair<Language, std::size_t>> counts;  // in order of first appearance
  for (const auto& [language, score] : windows) {
    if (!(score >= threshold)) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == language; });
    if (it == counts.end()) {
      counts.emplace_back(language, 1);
    } else {
      ++it->second;
    }
  }
  if (counts.empty()) return {};
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  VoteResult result;
  result.winner = counts.front().first;
  for (std::size_t i = 1; i < counts.size(); ++i) {
    if (counts[i].second >= least_count) result.alternatives.push_back(counts[i].first);
  }
  // A track that is not plainly English keeps Arabic as its first fallback.
  if (*result.winner != Language::en) {
    result.alternatives.erase(
        std::remove(result.alternatives.begin(), result.alternatives.end(), Language::ar),
        result.alternatives.end());
    result.alternatives.insert(result.alternatives.begin(), Language::ar);
  }
  return result;
}

Result<Probes, TrackError> probe_windows(SpeechEngine& engine, const std::vector<Language>& expected,
                                         std::span<const std::int16_t> samples,
                                         const std::vector<Interval>& intervals,
                                         const StopCheck& should_stop) {
  Probes probes;
  if (intervals.empty()) return probes;
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  std::vector<double> kept;
  for (double s : probe_starts(duration, kWindowSec, 8)) {
    const Interval* nearest = nullptr;
    double best = 0;
    for (const auto& interval : intervals) {
      const auto [a, b] = interval;
      const double distance = (a <= s && s <= b) ? 0.0 : (a > s ? a - s : s - b);
      if (nearest == nullptr || distance < best) {
        nearest = &interval;
        best = distance;
      }
    }
    const auto [a, b] = *nearest;
    const double moved = std::max(a, std::min(std::max(a, s), b - kWindowSec));
    const bool repeat =
        std::any_of(kept.begin(), kept.end(), [&](double k) { return std::abs(k - moved) <= kSameStart; });
    if (!repeat) kept.push_back(moved);
  }
  for (double start : kept) {
    const auto first = static_cast<std::size_t>(std::max(start, 0.0) * 16000.0);
    const std::size_t end = std::min(first + kWindowSamples, samples.size());
    if (end <= first || end - first < kShortestWindow) continue;
    if (should_stop()) return tl::unexpected(TrackError::stopped());
    const auto audio = to_engine_audio(samples, first, end);
    auto answer = engine.language_probabilities(audio, should_stop);
    if (!answer) {
      if (answer.error().kind == EngineError::Load && !probes.load_failure)
        probes.load_failure = answer.error().text;
      continue;
    }
    for (const auto& [code, p] : *answer) {
      if (code != "en" && p >= kOtherLanguage) probes.other_language = true;
    }
    double mass = 0;
    for (Language language : expected) mass += probability(*answer, language);
    if (!(mass > 0)) continue;
    Language best_language = expected.front();
    for (Language language : expected) {
      if (probability(*answer, best_language) / mass <= probability(*answer, language) / mass)
        best_language = language;
    }
    const double share = probability(*answer, best_language) / mass;
    probes.windows.emplace_back(best_language, mass >= kLeastMass ? share : 0.0);
  }
  return probes;
}

Result<formats::Plan, TrackError> make_plan(SpeechEngine* engine, const std::vector<Language>& expected,
                                            std::span<const std::int16_t> samples,
                                            const StopCheck& should_stop, bool from_track_run) {
  const auto intervals = speech_intervals(samples);
  double speech = 0;
  for (const auto& [start, end] : intervals) speech += end - start;
  formats::Plan plan;
  plan.recovery = {std::nullopt};
  if (speech < kLeastSpeechSec) return plan;
  plan.speech = true;
  if (engine == nullptr) return plan;
  auto probes = probe_windows(*engine, expected, samples, intervals, should_stop);
  if (!probes) return tl::unexpected(probes.error());
  const auto result = vote(probes->windows);
  if (probes->load_failure && !from_track_run)
    return tl::unexpected(TrackError{TrackError::ModelLoad, *probes->load_failure});
  plan.language = result.winner;
  for (Language alternative : result.alternatives) plan.recovery.emplace_back(alternative);
  plan.arabic = !from_track_run && probes->other_language;
  return plan;
}

Result<TrackWork, TrackError> plan_language(TrackAudioSource& audio, SpeechEngine* engine, const Job& job,
                                            Track track, TrackWork work, const StopCheck& should_stop,
                                            const SaveWork& save_work) {
  if (work.planned) return work;
  if (should_stop()) return tl::unexpected(TrackError::stopped());
  const auto& pieces = track == Track::mic ? job.mic : job.call;
  auto samples = audio.read(pieces, recording_duration_ms(job), jobs::silent_spans(job, track));
  if (!samples) return tl::unexpected(TrackError{TrackError::Audio, samples.error()});
  auto plan = make_plan(engine, expected_order(job.expected_languages), *samples, should_stop, false);
  if (!plan) return tl::unexpected(plan.error());
  work.planned = std::move(*plan);
  save_work(work);
  return work;
}

}  // namespace velmor::transcribe::lang

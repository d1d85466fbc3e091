#include "transcribe/loops.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "util/unicode.h"

namespace velmor::transcribe::loops {
namespace {

// Credit lines of one subtitle translator are not listed: the lines that follow keep their order.
constexpr const char* kHallucinationPatterns =
    "(?i)اشتركوا في القناة|^\\W*thank you\\W*$|castingwords|subtitles by|^\\W*\\*[^*]*\\*\\W*$";
constexpr const char* kAffirmationPattern = "^(?:\\W*(?:نعم|yes|okay|ok|أكيد)\\W*){4,}$";

// Compiled once for the life of the process; ICU's \W is neither letter, mark, digit nor
// connector punctuation. A compiled pattern is shared read-only; each search has its own matcher.
const icu::RegexPattern& compiled(const char* source) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  auto* pattern = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, where, status);
  if (U_FAILURE(status) || pattern == nullptr) throw std::logic_error("a valid pattern");
  return *pattern;
}

const icu::RegexPattern& hallucination_patterns() {
  static const icu::RegexPattern& pattern = compiled(kHallucinationPatterns);
  return pattern;
}

const icu::RegexPattern& affirmation_pattern() {
  static const icu::RegexPattern& pattern = compiled(kAffirmationPattern);
  return pattern;
}

bool finds(const icu::RegexPattern& pattern, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  if (U_FAILURE(status) || !matcher) return false;
  const bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

bool is_word_char(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// The first `count` scalar values of a UTF-8 text.
std::string first_scalars(const std::string& text, std::size_t count) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::size_t n = 0; n < count && i < length; ++n) U8_FWD_1(text.data(), i, length);
  return text.substr(0, static_cast<std::size_t>(i));
}

std::size_t scalar_count(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::string_view> words_of(const std::string& normalized) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < normalized.size()) {
    const auto space = normalized.find(' ', at);
    const auto end = space == std::string::npos ? normalized.size() : space;
    if (end > at) words.emplace_back(normalized.data() + at, end - at);
    at = end + 1;
  }
  return words;
}

// A sample position from seconds: rounded down, never below 0, saturating at the top.
std::uint64_t sample_index(double seconds_times_rate) {
  if (!(seconds_times_rate > 0)) return 0;
  if (seconds_times_rate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds_times_rate);
}

}  // namespace

bool looks_hallucinated(std::string_view text) {
  return finds(hallucination_patterns(), unicode::trim(text));
}

bool is_affirmation_row(std::string_view normalized) { return finds(affirmation_pattern(), normalized); }

std::string normalize(std::string_view text) {
  const std::string lower = unicode::to_lower(text);
  std::string out;
  out.reserve(lower.size());
  bool gap = false;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(lower.size());
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(lower.data(), i, length, c);
    if (c >= 0 && is_word_char(c)) {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(lower, static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin));
    } else {
      gap = true;
    }
  }
  return out;
}

bool repeats_phrase(std::string_view text) {
  const std::string normalized = normalize(text);
  const auto words = words_of(normalized);
  const std::size_t count = words.size();
  if (count < 8) return false;
  for (std::size_t n = 1; n <= 4 && count >= 4 * n; ++n) {
    std::unordered_map<std::string, std::size_t> seen;
    std::size_t most = 0;
    for (std::size_t start = 0; start + n <= count; ++start) {
      std::string gram(words[start]);
      for (std::size_t k = 1; k < n; ++k) {
        gram.push_back(' ');
        gram.append(words[start + k]);
      }
      most = std::max(most, ++seen[gram]);
    }
    if (most >= 4 && static_cast<double>(n * most) >= 0.4 * static_cast<double>(count)) return true;
  }
  return false;
}

bool is_silent(const Seg& segment, std::span<const std::int16_t> samples, std::uint32_t rate) {
  const std::uint64_t count = samples.size();
  const std::uint64_t first = sample_index(segment.start * rate);
  const std::uint64_t span = sample_index(std::max(segment.end - segment.start, 0.2) * rate);
  const std::uint64_t from = std::min(first, count);
  const std::uint64_t last = span > count - from ? count : from + span;
  if (first >= last) return true;
  double sum = 0;
  for (std::uint64_t k = from; k < last; ++k) {
    const double x = samples[k];
    sum += x * x;
  }
  const double mean = sum / static_cast<double>(last - from);
  if (!(mean > 0)) return true;
  const double level = 10.0 * std::log10(mean / 1073741824.0);
  if (level <= -50.0) return true;
  if (level <= -40.0) return looks_hallucinated(segment.text);
  return false;
}

bool is_clean(const Seg& segment, std::span<const std::int16_t> samples, std::uint32_t rate) {
  const std::string normalized = normalize(segment.text);
  if (normalized.empty()) return false;
  if (repeats_phrase(segment.text)) return false;
  if (is_silent(segment, samples, rate)) return false;
  return !is_affirmation_row(normalized + " ");
}

LoopMarks mark_loops(const std::vector<Seg>& segments, std::size_t minimum_run, double padding) {
  LoopMarks marks;
  const std::size_t count = segments.size();
  marks.marked.assign(count, false);
  std::vector<std::string> keys;
  keys.reserve(count);
  for (const auto& segment : segments) keys.push_back(normalize(segment.text));

  for (std::size_t i = 0; i < count;) {
    std::size_t j = i + 1;
    while (j < count && keys[j] == keys[i]) ++j;
    if (j - i >= minimum_run)
      std::fill(marks.marked.begin() + static_cast<std::ptrdiff_t>(i),
                marks.marked.begin() + static_cast<std::ptrdiff_t>(j), true);
    i = j;
  }

  std::unordered_map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < count; ++i) {
    if (scalar_count(keys[i]) > 5) groups[keys[i]].push_back(i);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (scalar_count(keys[i]) <= 5) continue;
    const auto& group = groups[keys[i]];
    std::vector<std::size_t> near;
    for (std::size_t member : group) {
      if (std::abs(segments[member].start - segments[i].start) <= 90.0) near.push_back(member);
    }
    if (near.size() >= 5) {
      for (std::size_t member : near) marks.marked[member] = true;
    }
    if (repeats_phrase(segments[i].text)) marks.marked[i] = true;
  }

  for (std::size_t i = 0; i < count; ++i) {
    if (!marks.marked[i]) continue;
    const double from = segments[i].start - padding;
    const double to = segments[i].end + padding;
    if (!marks.windows.empty() && from <= marks.windows.back()[1]) {
      if (to > marks.windows.back()[1]) marks.windows.back()[1] = to;
    } else {
      marks.windows.push_back({std::max(from, 0.0), to});
    }
  }
  return marks;
}

LoopFindings find_loop_windows(const std::vector<Seg>& segments, std::span<const std::int16_t> samples,
                               std::uint32_t rate) {
  LoopFindings findings;
  std::vector<Seg> heard;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (is_silent(segments[i], samples, rate)) continue;
    findings.heard.push_back(i);
    heard.push_back(segments[i]);
  }
  const double length = static_cast<double>(samples.size()) / rate;
  for (auto window : mark_loops(heard, 4, 6.0).windows) {
    if (length < window[1]) window[1] = length;
    if (window[0] < window[1]) findings.windows.push_back(window);
  }
  return findings;
}

std::vector<RedoWindow> redo_windows(double from, double to) {
  std::vector<RedoWindow> plan;
  if (!(from < to)) return plan;
  for (double start = from;; start += 15.0) {
    const double length = std::min(to - start, 25.0);
    plan.push_back({start, length, start + 5.0, start + length - 5.0});
    if (start + length >= to - 1e-9) break;
  }
  plan.front().keep_from = from;
  plan.back().keep_to = to;
  return plan;
}

std::optional<double> mean_logprob(const std::vector<Seg>& segments) {
  double weighted = 0, weights = 0, plain = 0;
  std::size_t counted = 0;
  for (const auto& segment : segments) {
    if (!segment.avg_logprob || !std::isfinite(*segment.avg_logprob)) continue;
    const double weight = std::max(segment.end - segment.start, 0.0);
    weighted += weight * *segment.avg_logprob;
    weights += weight;
    plain += *segment.avg_logprob;
    ++counted;
  }
  if (counted == 0) return std::nullopt;
  if (weights > 0) return weighted / weights;
  return plain / static_cast<double>(counted);
}

LanguageAttempt pick_language(const std::vector<LanguageAttempt>& attempts, std::optional<Language> planned) {
  if (attempts.empty()) return {planned, {}};
  std::vector<const LanguageAttempt*> with;
  for (const auto& attempt : attempts) {
    if (!attempt.segments.empty()) with.push_back(&attempt);
  }
  if (with.empty()) return attempts.front();
  const LanguageAttempt* preferred = nullptr;
  for (const auto* attempt : with) {
    if (attempt->language == planned) {
      preferred = attempt;
      break;
    }
  }
  const LanguageAttempt* best = nullptr;
  double best_score = 0;
  for (const auto* attempt : with) {
    const auto score = mean_logprob(attempt->segments);
    if (!score) continue;
    if (best == nullptr || *score > best_score) {
      best = attempt;
      best_score = *score;
    }
  }
  if (best == nullptr) return preferred != nullptr ? *preferred : *with.front();
  if (preferred != nullptr) {
    // A small lead of another language is not worth leaving the plan for.
    if (const auto score = mean_logprob(preferred->segments); score && best_score - *score <= 0.100000001) {
      return *preferred;
    }
  }
  return *best;
}

std::vector<Seg> merge_recovered(std::vector<Seg> fresh, const std::vector<Seg>& track,
                                 const std::vector<std::size_t>& flagged) {
  auto key = [](const Seg& segment) { return first_scalars(normalize(segment.text), 40); };
  const std::unordered_set<std::size_t> skip(flagged.begin(), flagged.end());
  std::unordered_map<std::string, std::vector<double>> seen;
  for (std::size_t i = 0; i < track.size(); ++i) {
    if (skip.count(i) != 0) continue;
    seen[key(track[i])].push_back(track[i].start);
  }
  std::stable_sort(fresh.begin(), fresh.end(), [](const Seg& a, const Seg& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
  });
  std::vector<Seg> kept;
  for (auto& segment : fresh) {
    auto& starts = seen[key(segment)];
    const bool duplicate = std::any_of(starts.begin(), starts.end(),
                                       [&](double start) { return std::abs(start - segment.start) < 4.0; });
    if (duplicate) continue;
    starts.push_back(segment.start);
    kept.push_back(std::move(segment));
  }
  return kept;
}

}  // namespace velmor::transcribe::loops

#include "transcribe/check.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/atomic_file.h"
#include "util/unicode.h"

namespace velmor::transcribe::check {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string pass_id(std::string_view identity) {
  return std::string(identity.starts_with("coreml-") ? kCoreMlPass : kWhisperPass);
}

std::string pass_key(std::string_view identity) { return pass_id(identity) + "/" + std::string(identity); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<formats::SpeedResult> find_result(const std::vector<formats::SpeedResult>& speeds,
                                                std::string_view identity) {
  const std::string pass = pass_id(identity);
  for (const auto& result : speeds) {
    if (result.engine_id == pass && equal_ignoring_case(result.model_sha256, identity)) return result;
  }
  return std::nullopt;
}

void record_result(std::vector<formats::SpeedResult>& speeds, formats::SpeedResult result) {
  std::erase_if(speeds, [&](const formats::SpeedResult& old) {
    const bool known = old.engine_id == kWhisperPass || old.engine_id == kCoreMlPass;
    const bool same =
        old.engine_id == result.engine_id && equal_ignoring_case(old.model_sha256, result.model_sha256);
    return same || !known;
  });
  speeds.push_back(std::move(result));
}

formats::SpeedResult failed_result(std::string_view identity) {
  formats::SpeedResult result;
  result.engine_id = pass_id(identity);
  result.model_sha256 = std::string(identity);
  result.could_not_run = true;
  return result;
}

void migrate_result(formats::SpeedResult& result, std::string_view official_sha256) {
  if (!result.model_sha256.empty()) return;
  result.model_sha256 = std::string(official_sha256);
  if (result.engine_id == kOlderOfficialKey) result.engine_id = std::string(kWhisperPass);
}

std::string migrate_testing_key(std::string_view key, std::string_view official_sha256) {
  if (key == kOlderOfficialKey) return pass_key(official_sha256);
  return std::string(key);
}

EngineResult<TimedPass> timed_pass(SpeechEngine& engine, std::string_view identity,
                                   std::span<const float> clip, const Clock& clock,
                                   const StopCheck& should_stop) {
  TRY(engine.warm_up(should_stop));
  const std::uint64_t audio_ms = static_cast<std::uint64_t>(clip.size()) * 1000 / 16000;
  const std::uint64_t t0 = clock.mono_ms();
  const auto segments = TRY(engine.transcribe(clip, EngineLanguage::en, should_stop));
  const std::uint64_t t1 = clock.mono_ms();

  TimedPass pass;
  for (const auto& segment : segments) {
    if (!pass.text.empty()) pass.text.push_back(' ');
    pass.text += segment.text;
  }
  auto& result = pass.result;
  result.engine_id = pass_id(identity);
  result.model_sha256 = std::string(identity);
  result.audio_ms = audio_ms;
  result.took_ms = t1 > t0 ? t1 - t0 : 0;
  result.real_time_factor = audio_ms >= 1
                                ? static_cast<double>(result.took_ms) / static_cast<double>(audio_ms)
                                : std::numeric_limits<double>::max();
  result.passed = audio_ms >= 1 && result.took_ms <= audio_ms;
  result.lines = segments.size();
  return pass;
}

namespace {

// Marks that spelling leaves out: the Arabic short vowels and their kin, tatweel, the superscript
// alef, and apostrophes (so "Don't" and "dont" are one word).
bool dropped(UChar32 c) {
  return (c >= 0x064B && c <= 0x0652) || c == 0x0640 || c == 0x0670 || c == 0x0027 || c == 0x2019;
}

// Letters that writers use for one another.
UChar32 folded(UChar32 c) {
  switch (c) {
    case 0x0622:
    case 0x0623:
    case 0x0625:
    case 0x0671:
      return 0x0627;
    case 0x0629:
      return 0x0647;
    case 0x0649:
      return 0x064A;
    default:
      return c;
  }
}

bool letter_or_number(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

void append_utf8(std::string& out, UChar32 c) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  UBool error = false;
  U8_APPEND(bytes, length, U8_MAX_LENGTH, c, error);
  if (!error) out.append(bytes, static_cast<std::size_t>(length));
}

}  // namespace

std::vector<std::string> match_words(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) c = 0xFFFD;
    if (dropped(c)) continue;
    c = folded(c);
    if (letter_or_number(c)) {
      append_utf8(kept, c);
    } else {
      kept.push_back(' ');
    }
  }
  const std::string lower = unicode::to_lower(kept);
  std::vector<std::string> words;
  for (std::string_view word : unicode::split_at_space(lower)) words.emplace_back(word);
  return words;
}

double word_match_rate(std::string_view reference, std::string_view transcript) {
  const auto r = match_words(reference);
  if (r.empty()) return 1.0;
  const auto h = match_words(transcript);
  // One row of the longest-common-subsequence table at a time.
  std::vector<std::size_t> row(h.size() + 1, 0);
  for (const auto& word : r) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= h.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = word == h[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return static_cast<double>(row.back()) / static_cast<double>(r.size());
}

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The first voice whose line names an Arabic locale ("ar" or "ar_…") after the voice's name.
std::optional<std::string> arabic_voice(const std::string& listing) {
  for (const auto& line : lines_of(listing)) {
    const auto words = unicode::split_at_space(line);
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "ar" || words[i].starts_with("ar_")) return std::string(words[0]);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<float>, std::string> speak_arabic_sample(std::string_view text, bool english,
                                                            const std::filesystem::path& folder,
                                                            const RunCommand& run) {
  std::optional<std::string> voice;
  if (!english) {
    auto listing = run({kSpeechCommand, "-v", "?"});
    if (!listing) return unexpected("say could not run: " + listing.error());
    voice = arabic_voice(listing->output);
    if (!voice) return unexpected(std::string("this Mac has no Arabic voice"));
  }
  TRY(create_private_dirs(folder));

  const std::filesystem::path clip =
      folder / ("check-" + std::string(english ? "en" : "ar") + "-" + std::to_string(::getpid()) + ".wav");
  std::vector<std::string> argv{kSpeechCommand};
  if (voice) argv.insert(argv.end(), {"-v", *voice});
  argv.insert(argv.end(),
              {"--file-format=WAVE", "--data-format=LEI16@16000", "-o", clip.string(), std::string(text)});
  auto spoken = run(argv);
  if (!spoken) return unexpected("say could not run: " + spoken.error());

  // The clip is read and deleted also when the command failed, so no check file is left behind.
  auto bytes = read_file(clip);
  std::error_code ignored;
  std::filesystem::remove(clip, ignored);
  if (spoken->exit_code != 0) return unexpected(std::string("say could not speak the check"));
  if (!bytes) return unexpected(bytes.error());
  return read_wav(*bytes);
}

namespace {

std::uint32_t le32(std::string_view bytes, std::uint64_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::uint64_t>(i)]);
  return value;
}

std::uint16_t le16(std::string_view bytes, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

Result<std::vector<float>, std::string> read_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return unexpected(std::string("not a WAV file"));
  // Offsets are 64-bit: a chunk size near 2^32 cannot wrap the walk back into the file.
  const std::uint64_t end = bytes.size();
  bool usable = false;
  std::uint64_t at = 12;
  while (at + 8 <= end) {
    const std::string_view id = bytes.substr(at, 4);
    const std::uint64_t size = le32(bytes, at + 4);
    const std::uint64_t body = at + 8;
    const std::uint64_t body_end = std::min(body + size, end);
    if (id == "fmt ") {
      if (body_end - body >= 16) {
        usable = le16(bytes, body) == 1 && le16(bytes, body + 2) == 1 && le16(bytes, body + 14) == 16;
      }
    } else if (id == "data") {
      if (!usable) return unexpected(std::string("not 16-bit mono PCM"));
      const std::uint64_t count = (body_end - body) / 2;
      std::vector<float> samples(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(bytes, body + 2 * i))) / 32768.0f;
      }
      return samples;
    }
    at = body + size + (size % 2);
  }
  return unexpected(std::string("a WAV file without its data"));
}

}  // namespace velmor::transcribe::check

#include "transcribe/loops.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmor::transcribe::loops {
namespace {

Seg seg(double start, double end, std::string text, std::optional<double> logprob = std::nullopt) {
  Seg s;
  s.start = start;
  s.end = end;
  s.text = std::move(text);
  s.avg_logprob = logprob;
  return s;
}

// A steady tone whose mean square sits at `db` below a full-scale amplitude of 32768.
std::vector<std::int16_t> level_samples(double seconds, double db) {
  const double amplitude = 32768.0 * std::pow(10.0, db / 20.0);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude);
  }
  return samples;
}

const std::vector<std::int16_t> kLoud = level_samples(400, -20);

TEST(LoopFilters, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (auto [in, want] : {Case{"Thank you.", "thank you"},
                          {"  thank   you!! ", "thank you"},
                          {"...", ""},
                          {"ÉCOLE Straße", "école straße"},
                          {"snake_case 42x", "snake_case 42x"},
                          {"شكراً لكم", "شكراً لكم"},
                          {"Ⅻ ½", "ⅻ ½"},
                          {"a\u00a0b", "a b"}}) {
    EXPECT_EQ(normalize(in), want) << in;
  }
}

TEST(LoopFilters, RepeatsPhrase) {
  struct Case {
    const char* text;
    bool want;
  };
  for (auto [text, want] : {
           Case{"yes yes yes yes yes yes yes yes", true},
           {"yes yes yes yes yes yes yes", false},  // seven words never
           {"a b c d e f g h", false},
           // one two-word phrase four times in twenty words, no word eight times
           {"go on go on go on go on w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12", true},
           {"نعم نعم نعم نعم نعم نعم نعم نعم", true},
       }) {
    EXPECT_EQ(repeats_phrase(text), want) << text;
  }
}

TEST(LoopFilters, IsSilentAndIsClean) {
  const auto zeros = std::vector<std::int16_t>(16000 * 10, 0);
  const auto at45 = level_samples(10, -45);
  const auto at35 = level_samples(10, -35);
  struct Case {
    const char* name;
    const std::vector<std::int16_t>* samples;
    Seg segment;
    bool silent;
    bool clean;
  };
  const Case cases[] = {
      {"zeros", &zeros, seg(1, 2, "hello there"), true, false},
      {"past the end", &at35, seg(20, 21, "hello there"), true, false},
      {"thank you at -45 dB", &at45, seg(1, 2, "Thank you."), true, false},
      {"thanks for joining at -45 dB", &at45, seg(1, 2, "thanks for joining"), false, true},
      {"thank you at -35 dB", &at35, seg(1, 2, "Thank you."), false, true},
      {"stage direction at -45 dB", &at45, seg(1, 2, " *music* "), true, false},
      {"subscribe call at -45 dB", &at45, seg(1, 2, "اشتركوا في القناة"), true, false},
      {"four affirmations", &at35, seg(1, 2, "Yes, yes. Okay, ok!"), false, false},
      {"three affirmations", &at35, seg(1, 2, "yes yes yes"), false, true},
      {"arabic affirmations", &at35, seg(1, 2, "نعم، أكيد نعم نعم"), false, false},
      {"punctuation only", &at35, seg(1, 2, "?!"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_silent(c.segment, *c.samples, 16000), c.silent) << c.name;
    EXPECT_EQ(is_clean(c.segment, *c.samples, 16000), c.clean) << c.name;
  }
  // A segment shorter than 0.2 s is measured over 0.2 s: speech just after it counts.
  auto edge = std::vector<std::int16_t>(16000, 0);
  for (std::size_t i = 1700; i < 3200; ++i) edge[i] = 8000;
  EXPECT_FALSE(is_silent(seg(0.0, 0.1, "hi"), edge, 16000));
}

std::vector<Seg> segments_at(std::initializer_list<double> starts, const char* text, double length = 2) {
  std::vector<Seg> out;
  for (double start : starts) out.push_back(seg(start, start + length, text));
  return out;
}

TEST(LoopFilters, MarkLoops) {
  struct Case {
    const char* name;
    std::vector<Seg> segments;
    std::vector<bool> marked;
    std::vector<Window> windows;
  };
  auto mixed = [](std::vector<Seg> v) { return v; };
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"four thank-yous in a row",
       mixed({seg(10, 11, "Thank you."), seg(11, 12, "thank you!"), seg(12, 13, "Thank you"),
              seg(13, 14, "THANK YOU")}),
       {true, true, true, true},
       {{4, 20}}},
      {"three in a row", segments_at({10, 20, 30}, "Thank you."), {false, false, false}, {}},
      {"four punctuation-only lines",
       segments_at({10, 12, 14, 16}, "..."),
       {true, true, true, true},
       {{4, 24}}},
      {"four arabic lines", segments_at({10, 12, 14, 16}, "شكرا لكم"), {true, true, true, true}, {{4, 24}}},
      {"five within 90 s",
       mixed({seg(0, 2, "see you soon"), seg(5, 6, "a"), seg(30, 32, "see you soon"), seg(40, 41, "b"),
              seg(60, 62, "see you soon"), seg(70, 71, "c"), seg(90, 92, "see you soon"), seg(100, 101, "d"),
              seg(120, 122, "see you soon")}),
       {true, false, true, false, true, false, true, false, true},
       {{0, 8}, {24, 38}, {54, 68}, {84, 98}, {114, 128}}},
      {"five 50 s apart",
       mixed({seg(0, 2, "see you soon"), seg(5, 6, "a"), seg(50, 52, "see you soon"), seg(55, 56, "b"),
              seg(100, 102, "see you soon"), seg(105, 106, "c"), seg(150, 152, "see you soon"),
              seg(155, 156, "d"), seg(200, 202, "see you soon")}),
       {false, false, false, false, false, false, false, false, false},
       {}},
      {"five-letter text is never grouped",
       mixed({seg(0, 1, "hello"), seg(2, 3, "x"), seg(4, 5, "hello"), seg(6, 7, "y"), seg(8, 9, "hello"),
              seg(10, 11, "z"), seg(12, 13, "hello"), seg(14, 15, "w"), seg(16, 17, "hello")}),
       {false, false, false, false, false, false, false, false, false},
       {}},
      {"a phrase loop at 3 s opens at 0", {seg(3, 5, "yes yes yes yes yes yes yes yes")}, {true}, {{0, 11}}},
      {"gap of 11.9 s is one window",
       {seg(20, 22, "no no no no no no no no"), seg(33.9, 35, "go go go go go go go go")},
       {true, true},
       {{14, 41}}},
      {"gap of 12.1 s is two windows",
       {seg(20, 22, "no no no no no no no no"), seg(34.1, 35, "go go go go go go go go")},
       {true, true},
       {{14, 28}, {28.1, 41}}},
  };
  for (const auto& c : cases) {
    const auto marks = mark_loops(c.segments, 4, 6.0);
    EXPECT_EQ(marks.marked, c.marked) << c.name;
    ASSERT_EQ(marks.windows.size(), c.windows.size()) << c.name;
    for (std::size_t i = 0; i < c.windows.size(); ++i) {
      EXPECT_NEAR(marks.windows[i][0], c.windows[i][0], 1e-9) << c.name;
      EXPECT_NEAR(marks.windows[i][1], c.windows[i][1], 1e-9) << c.name;
    }
  }
}

TEST(LoopFilters, FindLoopWindowsSkipsSilenceAndClipsToTheAudio) {
  auto samples = level_samples(60, -20);
  for (std::size_t i = 0; i < 16000 * 5; ++i) samples[i] = 0;  // the first 5 s are silent
  std::vector<Seg> segments = {seg(1, 2, "Thank you.")};
  for (double start : {50.0, 52.0, 54.0, 56.0}) segments.push_back(seg(start, start + 2, "again and again"));
  const auto findings = find_loop_windows(segments, samples, 16000);
  EXPECT_EQ(findings.heard, (std::vector<std::size_t>{1, 2, 3, 4}));
  ASSERT_EQ(findings.windows.size(), 1u);
  EXPECT_DOUBLE_EQ(findings.windows[0][0], 44.0);
  EXPECT_DOUBLE_EQ(findings.windows[0][1], 60.0);  // 64 cut at the audio's length

  const auto beyond = find_loop_windows(segments_at({70, 72, 74, 76}, "again and again"), kLoud, 16000);
  EXPECT_TRUE(find_loop_windows({}, kLoud, 16000).windows.empty());
  // Lying past the audio's end, the segments are silent and no window is made.
  EXPECT_TRUE(find_loop_windows(segments_at({70, 72, 74, 76}, "again"), samples, 16000).heard.empty());
  EXPECT_EQ(beyond.windows.size(), 1u);
}

TEST(LoopFilters, RedoWindows) {
  struct Case {
    double from, to;
    std::vector<RedoWindow> want;
  };
  for (const auto& c :
       {Case{0, 25, {{0, 25, 0, 25}}}, Case{0, 40, {{0, 25, 0, 20}, {15, 25, 20, 40}}}, Case{10, 10, {}},
        Case{0, 50, {{0, 25, 0, 20}, {15, 25, 20, 35}, {30, 20, 35, 50}}}}) {
    EXPECT_EQ(redo_windows(c.from, c.to), c.want) << c.from << ".." << c.to;
  }
}

TEST(LoopFilters, MeanLogprob) {
  EXPECT_FALSE(mean_logprob({seg(0, 1, "a"), seg(1, 2, "b", NAN)}).has_value());
  EXPECT_DOUBLE_EQ(*mean_logprob({seg(0, 1, "a", -1.0), seg(1, 4, "b", -2.0)}), (-1.0 - 6.0) / 4);
  EXPECT_DOUBLE_EQ(*mean_logprob({seg(1, 1, "a", -1.0), seg(2, 1, "b", -2.0)}),
                   -1.5);  // no weight: plain mean
}

TEST(LoopFilters, PickLanguage) {
  using L = Language;
  auto attempt = [](std::optional<L> language, std::optional<double> logprob) {
    return LanguageAttempt{language, {seg(0, 1, "words", logprob)}};
  };
  struct Case {
    const char* name;
    std::vector<LanguageAttempt> attempts;
    std::optional<L> planned;
    std::optional<L> want;
  };
  const Case cases[] = {
      {"no attempts", {}, L::ar, L::ar},
      {"all empty gives the first", {{L::en, {}}, {L::ar, {}}}, L::ar, L::en},
      {"another language 0.1 better", {attempt(L::ar, -0.5), attempt(std::nullopt, -0.4)}, L::ar, L::ar},
      {"0.1000001 better", {attempt(L::ar, -0.5), attempt(std::nullopt, -0.3999999)}, L::ar, std::nullopt},
      {"equal best scores: the earlier", {attempt(L::en, -0.5), attempt(std::nullopt, -0.5)}, L::ar, L::en},
      {"no scores: the preferred",
       {attempt(std::nullopt, std::nullopt), attempt(L::ar, std::nullopt)},
       L::ar,
       L::ar},
      {"no scores, no preferred",
       {attempt(std::nullopt, std::nullopt), attempt(L::en, std::nullopt)},
       L::ar,
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_language(c.attempts, c.planned).language, c.want) << c.name;
}

TEST(LoopFilters, MergeRecovered) {
  const std::vector<Seg> track = {seg(10, 12, "We meet on Monday."), seg(50, 52, "flagged line")};
  struct Case {
    const char* name;
    Seg fresh;
    bool kept;
  };
  const Case cases[] = {
      {"3.9 s from an unflagged line", seg(13.9, 15, "we meet on monday"), false},
      {"4.0 s from it", seg(14.0, 15, "we meet on monday"), true},
      {"same text as a flagged line", seg(50, 52, "Flagged line!"), true},
      {"new text", seg(11, 12, "something else"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_recovered({c.fresh}, track, {1}).size(), c.kept ? 1u : 0u) << c.name;
  }
  // Sorted, and a repeat among the new segments themselves is dropped.
  const auto merged = merge_recovered({seg(30, 31, "b"), seg(20, 21, "a"), seg(22, 23, "a")}, track, {});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].text, "a");
  EXPECT_EQ(merged[1].text, "b");
}

}  // namespace
}  // namespace velmor::transcribe::loops

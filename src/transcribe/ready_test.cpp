#include "transcribe/ready.h"

#include <gtest/gtest.h>

#include "transcribe/check.h"
#include "transcribe/machine.h"
#include "transcribe/mod.h"
#include "transcribe/testing/fixture.h"

namespace velmor::transcribe {
namespace {

using formats::ChosenModel;
using formats::ModelFormat;
using formats::SpeedResult;

using testing::kGiB;
const std::string kFoundSha = "aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11";

ReadyFacts facts(std::uint64_t memory = 16 * kGiB, bool processor = true) {
  ReadyFacts f;
  f.machine = {kPlatformWindows, true, processor, memory};
  f.official = model::official_download("/nowhere");
  f.whisper_engine = true;
  return f;
}

SpeedResult result(std::string_view identity, bool passed, bool could_not_run = false) {
  SpeedResult r = check::failed_result(identity);
  r.passed = passed;
  r.could_not_run = could_not_run;
  return r;
}

ChosenModel chosen(std::string sha, ModelFormat format = ModelFormat::whisper_cpp) {
  ChosenModel m;
  m.sha256 = std::move(sha);
  m.format = format;
  return m;
}

TEST(Capability, MemoryPlatformAndProcessor) {
  struct Case {
    MachineFacts machine;
    bool capable;
    std::optional<UnableReason> reason;
  };
  const Case cases[] = {
      {{kPlatformWindows, true, true, 16'642'998'271}, false, UnableReason::needs_memory},
      {{kPlatformWindows, true, true, 16'642'998'272}, true, std::nullopt},
      {{kPlatformWindows, true, true, 16 * kGiB}, true, std::nullopt},
      {{kPlatformWindows, true, true, 15 * kGiB}, false, UnableReason::needs_memory},
      {{kPlatformWindows, true, false, 8 * kGiB}, false, UnableReason::needs_newer_processor},
      {{kPlatformMac, true, true, 64 * kGiB}, false, UnableReason::needs_apple_silicon},
      {{kPlatformMac, false, true, 16 * kGiB}, true, std::nullopt},
      {{7, false, true, 16 * kGiB}, false, UnableReason::not_supported},
  };
  for (const auto& c : cases) {
    ReadyFacts f = facts();
    f.machine = c.machine;
    EXPECT_EQ(capable(c.machine), c.capable)
        << c.machine.memory_bytes << " platform " << int(c.machine.platform);
    EXPECT_EQ(unable_reason(f, {}), c.reason)
        << c.machine.memory_bytes << " platform " << int(c.machine.platform);
  }
}

TEST(Capability, TheOfficialChecksResultDecides) {
  const auto f = facts();
  const std::string official = f.official.sha256;
  struct Case {
    std::vector<SpeedResult> speeds;
    bool failed;
    std::optional<UnableReason> reason;
  };
  const Case cases[] = {
      {{}, false, std::nullopt},
      {{result(official, true)}, false, std::nullopt},
      {{result(official, false)}, true, UnableReason::too_slow},
      {{result(official, false, true)}, true, UnableReason::test_failed},
      // Passed but could not run: failed, though the reason shows nothing.
      {{result(official, true, true)}, true, std::nullopt},
      // Upper-case digits are the same model.
      {{[&] {
         auto r = result(official, false);
         for (auto& ch : r.model_sha256) ch = static_cast<char>(std::toupper(ch));
         return r;
       }()},
       true,
       UnableReason::too_slow},
      // Another engine's pass is not the official check.
      {{[&] {
         auto r = result(official, false);
         r.engine_id = "velmor-coreml-1/pass-1";
         return r;
       }()},
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(official_check_failed(f, c.speeds), c.failed) << "row " << (&c - cases);
    EXPECT_EQ(unable_reason(f, c.speeds), c.reason) << "row " << (&c - cases);
  }
}

TEST(Processor, AllFourExtensionsWithTheAvxStateEnabled) {
  constexpr std::uint32_t fma = 1u << 12, xsave = 1u << 26, osxsave = 1u << 27, avx = 1u << 28,
                          f16c = 1u << 29;
  constexpr std::uint32_t avx2 = 1u << 5, bmi2 = 1u << 8;
  const std::uint32_t all1 = fma | xsave | osxsave | avx | f16c;
  struct Case {
    CpuFeatures cpu;
    bool ok;
    const char* what;
  };
  const Case cases[] = {
      {{all1, avx2 | bmi2, 0x7, true}, true, "everything"},
      {{all1 & ~f16c, avx2 | bmi2, 0x7, false}, false, "AVX2 and FMA without F16C"},
      {{all1 & ~fma, avx2 | bmi2, 0x7, false}, false, "no FMA"},
      {{all1, bmi2, 0x7, false}, false, "no AVX2"},
      {{all1, avx2, 0x7, false}, false, "no BMI2"},
      {{all1, avx2 | bmi2, 0x3, false}, false, "the system keeps the YMM state off"},
      {{all1 & ~osxsave, avx2 | bmi2, 0x7, false}, false, "no OSXSAVE"},
      {{all1 & ~avx, avx2 | bmi2, 0x7, true}, false, "Intel BMI2 without AVX"},
      {{all1 & ~avx, avx2 | bmi2, 0x7, false}, true, "BMI2 without AVX elsewhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(processor_ok(c.cpu), c.ok) << c.what;
}

TEST(Memory, BlocksOnlineTimesTheBlockSizeElseTheKernelsTotal) {
  testing::TempDir dir;
  const auto root = dir.path() / "memory";
  testing::write_text(root / "block_size_bytes", "8000000\n");
  for (int n : {0, 1, 2, 5}) testing::write_text(root / ("memory" + std::to_string(n)) / "online", "1\n");
  testing::write_text(root / "memory3" / "online", "0\n");
  testing::write_text(root / "memory_extra" / "online", "1\n");
  EXPECT_EQ(installed_memory(root), 4ull * 0x8000000);

  // Without the blocks, the kernel's total is still more than nothing.
  EXPECT_GT(installed_memory(dir.path() / "none"), 0u);
}

class Routes : public ::testing::Test {
 protected:
  Routes() { state_.expected_languages = std::vector<formats::Language>{}; }
  ReadyFacts facts_ = facts();
  WorkingState state_;
};

TEST_F(Routes, MainRouteNeedsAPassedModelAndNoActivity) {
  const std::string official = facts_.official.sha256;
  state_.model_present = true;
  state_.stored.speeds = {result(official, true)};
  EXPECT_TRUE(main_route_ready(facts_, state_));
  EXPECT_TRUE(device_ready(facts_, state_));

  for (auto kind : {ModelActivity::Kind::downloading, ModelActivity::Kind::testing}) {
    state_.activity.kind = kind;
    EXPECT_FALSE(main_route_ready(facts_, state_)) << int(kind);
    EXPECT_FALSE(device_ready(facts_, state_)) << int(kind);
  }
  state_.activity = {};

  // A found model takes the official file's place.
  state_.stored.found = chosen(kFoundSha);
  EXPECT_FALSE(main_route_ready(facts_, state_));
  state_.stored.speeds.push_back(result(kFoundSha, true));
  EXPECT_TRUE(main_route_ready(facts_, state_));

  // A failed official check makes the computer unusable, whatever the found model did.
  state_.stored.speeds[0] = result(official, true, true);
  EXPECT_FALSE(main_route_ready(facts_, state_));
}

TEST_F(Routes, WithoutAModelOnlyTheEnglishRouteWithAHelper) {
  state_.stored.english = chosen("coreml-77", ModelFormat::core_ml);
  state_.stored.speeds = {result("coreml-77", true), result(facts_.official.sha256, true)};
  EXPECT_FALSE(main_route_ready(facts_, state_));  // the official file is absent
  EXPECT_FALSE(any_route_ready(facts_, state_));   // no helper
  facts_.coreml_helper = true;
  EXPECT_FALSE(main_route_ready(facts_, state_));
  EXPECT_TRUE(english_route_ready(facts_, state_));
  EXPECT_TRUE(any_route_ready(facts_, state_));
  EXPECT_TRUE(device_ready(facts_, state_));
}

TEST_F(Routes, DeviceReadyNeedsAnEngineThatLoadsTheModelInUse) {
  const std::string official = facts_.official.sha256;
  state_.model_present = true;
  state_.stored.speeds = {result(official, true), result(kFoundSha, true)};
  struct Case {
    bool whisper;
    bool helper;
    std::optional<ModelFormat> found;
    bool ready;
  };
  const Case cases[] = {
      {false, false, std::nullopt, false},  // neither engine: never ready
      {true, false, std::nullopt, true},
      {false, true, std::nullopt, false},  // the official file is a whisper.cpp model
      {false, true, ModelFormat::core_ml, true},
      {true, false, ModelFormat::core_ml, false},
      {true, true, ModelFormat::faster_whisper, false},
  };
  for (const auto& c : cases) {
    facts_.whisper_engine = c.whisper;
    facts_.coreml_helper = c.helper;
    state_.stored.found.reset();
    if (c.found) state_.stored.found = chosen(kFoundSha, *c.found);
    EXPECT_EQ(device_ready(facts_, state_), c.ready)
        << "whisper " << c.whisper << " helper " << c.helper << " format " << (c.found ? int(*c.found) : -1);
  }
}

TEST(CheckResults, RecordReplacesTheSamePassAndDropsUnknownPasses) {
  std::vector<SpeedResult> speeds{result("ABC", false), result("def", true), result("coreml-1", true)};
  speeds.push_back(result("x", true));
  speeds.back().engine_id = "whisper.cpp-1.7.0/pass-1";
  check::record_result(speeds, result("abc", true));
  ASSERT_EQ(speeds.size(), 3u);
  EXPECT_EQ(speeds[0].model_sha256, "def");
  EXPECT_EQ(speeds[1].engine_id, "velmor-coreml-1/pass-1");
  EXPECT_EQ(speeds[2].model_sha256, "abc");
  EXPECT_TRUE(check::find_result(speeds, "ABC")->passed);
  EXPECT_FALSE(check::find_result(speeds, "coreml-2"));
  EXPECT_EQ(check::pass_key("coreml-9"), "velmor-coreml-1/pass-1/coreml-9");
}

}  // namespace
}  // namespace velmor::transcribe

#include "transcribe/found/choice.h"

#include <gtest/gtest.h>

namespace velmor::transcribe {
namespace {

using formats::ModelFormat;
using formats::ModelProvider;
using formats::ModelServes;
using found::FoundModel;

FoundModel official(const char* path, const char* variant) {
  FoundModel m;
  m.path = path, m.name = path, m.serves = ModelServes::arabic_and_english,
  m.provider = ModelProvider::whisper_cpp;
  m.official = found::OfficialMatch{"ggml-large-v3", variant};
  m.sha256 = std::string("sha-") + path;
  return m;
}

FoundModel core_ml(const char* name, ModelProvider provider) {
  FoundModel m;
  m.path = std::string("/m/") + name, m.name = name, m.serves = ModelServes::english, m.provider = provider;
  m.format = provider == ModelProvider::whisperkit ? ModelFormat::whisperkit : ModelFormat::core_ml;
  m.sha256 = "coreml-1";
  return m;
}

TEST(FoundChoice, Candidates) {
  const formats::SpeedResult failed{"cpu/x", "sha-/a", 3.0, false};
  const formats::SpeedResult passed{"cpu/x", "sha-/a", 0.2, true};
  FoundModel unofficial = official("/u", "f16");
  unofficial.official.reset();
  FoundModel no_id = official("/n", "q5_0");
  no_id.sha256.reset();
  FoundModel kit_no_id = core_ml("kit", ModelProvider::whisperkit);
  kit_no_id.sha256.reset();
  FoundModel refused = official("/r", "q5_0");
  refused.reason = found::UnusableReason::check_failed;

  EXPECT_TRUE(is_candidate(official("/a", "q5_0"), std::nullopt, std::nullopt, false));
  EXPECT_TRUE(is_candidate(official("/a", "q5_0"), passed, std::nullopt, false));
  EXPECT_FALSE(is_candidate(official("/a", "q5_0"), failed, std::nullopt, false));
  EXPECT_FALSE(is_candidate(refused, std::nullopt, std::nullopt, false));
  EXPECT_FALSE(is_candidate(unofficial, std::nullopt, std::nullopt, false));
  EXPECT_TRUE(is_candidate(no_id, failed, std::nullopt, false));  // no id: no stored result to consult
  EXPECT_FALSE(is_candidate(kit_no_id, std::nullopt, std::nullopt, true));
  EXPECT_FALSE(
      is_candidate(official("/a/b/../c", "q5_0"), std::nullopt, std::filesystem::path("/a/b/../c"), false));
  EXPECT_FALSE(is_candidate(core_ml("kit", ModelProvider::whisperkit), std::nullopt, std::nullopt, false));
  EXPECT_FALSE(is_candidate(core_ml("p", ModelProvider::fluidaudio), std::nullopt, std::nullopt, false));
  EXPECT_TRUE(is_candidate(core_ml("kit", ModelProvider::whisperkit), std::nullopt, std::nullopt, true));
}

TEST(FoundChoice, RoutesPickTheFirstBestKey) {
  EXPECT_EQ(rank_english_models({}), nullptr);
  EXPECT_EQ(rank_bilingual_models({}), nullptr);

  const std::vector<FoundModel> english{core_ml("parakeet-tdt-0.6b-v3", ModelProvider::fluidaudio),
                                        core_ml("Parakeet-TDT-0.6B-V2", ModelProvider::fluidaudio),
                                        core_ml("parakeet-tdt-0.6b-v2-b", ModelProvider::fluidaudio)};
  EXPECT_EQ(rank_english_models(english)->name, "Parakeet-TDT-0.6B-V2");
  std::vector<FoundModel> with_kit = english;
  with_kit.push_back(core_ml("whisperkit-large-v3-turbo", ModelProvider::whisperkit));
  EXPECT_EQ(rank_english_models(with_kit)->name, "whisperkit-large-v3-turbo");

  const std::vector<FoundModel> bilingual{official("/f16", "f16"), official("/q5-a", "q5_0"),
                                          official("/q5-b", "q5_0")};
  EXPECT_EQ(rank_bilingual_models(bilingual)->path, "/q5-a");
  EXPECT_EQ(rank_bilingual_models({official("/f16", "f16")})->path, "/f16");
  EXPECT_EQ(rank_bilingual_models(english), nullptr);
}

}  // namespace
}  // namespace velmor::transcribe

#include "transcribe/found/classify.h"

#include <gtest/gtest.h>

#include "transcribe/coreml/layout.h"

namespace velmor::transcribe::found {
namespace {

using S = WhisperSize;

TEST(ModelNames, ParseFamilySizeAndFlags) {
  struct Case {
    const char* name;
    std::optional<ModelName> want;
  };
  const Case cases[] = {
      {"ggml-large-v3-turbo-q5_0.bin", Whisper{false, false, S::large_v3_turbo}},
      {"openai_whisper-large-v3-v20240930", Whisper{false, false, S::large_v3_turbo}},
      {"whisper-turbo", Whisper{false, false, S::large_v3_turbo}},
      {"ggml-medium.en.bin", Whisper{true, false, S::medium}},
      {"distil-large-v3", Whisper{false, true, S::large_v3}},
      {"Large-V2", Whisper{false, false, S::large_v2}},
      {"large_v2", Whisper{false, false, S::large_v2}},
      {"my-whisper-model", Whisper{false, false, S::other}},
      {"notes.txt", std::nullopt},
      {"Parakeet-whisper-TDT", Parakeet{"Parakeet-whisper-TDT"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_model_name(c.name), c.want) << c.name;
}

TEST(ModelNames, JudgeByFamilySizeAndFormat) {
  using F = ModelFormat;
  using R = UnusableReason;
  const ModelVerdict english{ModelServes::english, std::nullopt};
  auto no = [](R r) { return ModelVerdict{std::nullopt, r}; };
  struct Case {
    const char* name;
    F format;
    ModelVerdict want;
  };
  const Case cases[] = {
      {"ggml-large-v3-turbo-q5_0.bin", F::whisper_cpp, no(R::turbo)},
      {"ggml-large-v3-turbo-q5_0.bin", F::whisperkit, english},
      {"ggml-large-v3-turbo-q5_0.bin", F::core_ml, no(R::format)},
      {"ggml-large-v3.bin", F::whisper_cpp, {ModelServes::arabic_and_english, std::nullopt}},
      {"ggml-large-v3.en.bin", F::whisperkit, english},
      {"distil-large-v3", F::whisper_cpp, no(R::too_small)},
      {"distil-large-v3", F::whisperkit, no(R::too_small)},
      {"distil-large-v3", F::core_ml, no(R::too_small)},
      {"ggml-large-v2.bin", F::whisper_cpp, no(R::older_version)},
      {"my-whisper-model", F::whisper_cpp, no(R::unsupported)},
      {"ggml-large-v3.bin", F::faster_whisper, no(R::format)},
      {"parakeet-tdt-0.6b-v2", F::core_ml, english},
      {"parakeet-tdt-0.6b-v2", F::whisperkit, no(R::format)},
      {"parakeet-ctc-tdt-0.6b-v3", F::core_ml, no(R::unsupported)},
      {"parakeet-realtime-eou-120m", F::whisper_cpp, no(R::live_only)},
      {"parakeet-realtime-eou-120m", F::core_ml, no(R::live_only)},
      {"parakeet-realtime-eou-120m", F::pytorch, no(R::format)},
      {"parakeet-rnnt-1.1b", F::core_ml, no(R::unsupported)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_model(*parse_model_name(c.name), c.format), c.want) << c.name << " " << int(c.format);
  }
}

TEST(ModelNames, GgmlHeaderSizes) {
  struct Case {
    int vocab, enc, dec, mels;
    const char* file;
    Whisper want;
  };
  const Case cases[] = {
      {51865, 32, 4, 128, "x.bin", {false, false, S::large_v3_turbo}},
      {51865, 32, 2, 128, "x.bin", {false, true, S::large_v3}},
      {51865, 32, 32, 128, "x.bin", {false, false, S::large_v3}},
      {51864, 12, 12, 80, "x.bin", {true, false, S::small}},
      {51865, 24, 2, 80, "x.bin", {false, true, S::medium}},
      {51865, 32, 32, 80, "ggml-Large-V2.bin", {false, false, S::large_v2}},  // only "large-v2" in lower case
      {51865, 32, 32, 80, "ggml-large-v2.bin", {false, false, S::large_v2}},
      {51865, 32, 32, 80, "ggml-large_v1.bin", {false, false, S::large}},
      {51865, 32, 2, 80, "ggml-large-v1.bin", {false, true, S::large_v1}},
      {51865, 7, 7, 80, "x.bin", {false, false, S::other}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_ggml_header(c.vocab, c.enc, c.dec, c.mels, c.file), c.want)
        << c.file << " " << c.enc << "/" << c.dec;
  }
  // Header bytes: magic "lmgg", then the eleven fields.
  std::vector<std::uint8_t> bytes(48, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, kGgmlMagic), put(4, 51865), put(20, 32), put(36, 4), put(40, 128), put(44, 1008);
  EXPECT_EQ(bytes[0], 0x6c);
  auto header = read_ggml_header(bytes);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->encoder_layers, 32);
  EXPECT_EQ(ggml_type_name(header->storage_type), "q5_0");
  EXPECT_FALSE(read_ggml_header(std::span(bytes).first(47)));
  put(0, 0x67676d6d);
  EXPECT_FALSE(read_ggml_header(bytes));
}

TEST(ModelNames, HubConfig) {
  struct Case {
    const char* json;
    std::optional<Whisper> want;
  };
  const Case cases[] = {
      {R"({"model_type":"whisper","encoder_layers":32,"decoder_layers":32,"num_mel_bins":128})",
       Whisper{false, false, S::large_v3}},
      {R"({"model_type":"x","architectures":["WhisperForConditionalGeneration"],"encoder_layers":32,"decoder_layers":4,"num_mel_bins":128})",
       Whisper{false, false, S::large_v3_turbo}},
      {R"({"model_type":"whisper","encoder_layers":32.0,"decoder_layers":32})", std::nullopt},
      {R"({"model_type":"whisper","encoder_layers":32,"decoder_layers":32})",
       Whisper{false, false, S::large}},  // 80 mel bins
      {R"({"model_type":"whisper","encoder_layers":32,"decoder_layers":2,"vocab_size":51864})",
       Whisper{true, true, S::large}},
      {R"({"model_type":"whisper","encoder_layers":32})", std::nullopt},
      {R"({"model_type":"whisper","encoder_layers":99999999999999999999,"decoder_layers":1})", std::nullopt},
      {R"({"architectures":["Whispe"],"encoder_layers":4,"decoder_layers":4})", std::nullopt},
      {R"({"architectures":[1,"WhisperX"],"encoder_layers":4,"decoder_layers":4})",
       Whisper{false, false, S::tiny}},
      {R"({"model_type":"whisper",)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_hf_config(c.json), c.want) << c.json;
}

TEST(ModelNames, TypeNamesAndDisplayWords) {
  EXPECT_EQ(ggml_type_name(1008), "q5_0");
  EXPECT_EQ(ggml_type_name(5), "type 5");
  EXPECT_EQ(ggml_type_name(-999), "f16");
  EXPECT_EQ(ggml_type_name(14), "q6_k");
  using W = std::vector<std::string>;
  EXPECT_EQ(display_words("parakeet_tdt__ctc-110m"), (W{"Parakeet", "TDT", "CTC", "110m"}));
  EXPECT_EQ(display_words("foo-1.5b"), (W{"foo", "1.5B"}));
  EXPECT_EQ(display_words("xb"), (W{"xb"}));
  EXPECT_EQ(display_words("0x1b-infb-RNNT-"), (W{"0x1b", "infB", "RNNT"}));
  EXPECT_EQ(display_model_name(Parakeet{"parakeet-tdt-0.6b-v3-coreml"}), "Parakeet TDT 0.6B v3 coreml");
  EXPECT_EQ(display_model_name(Whisper{true, true, S::small}), "Distil-Whisper small.en");
  EXPECT_EQ(display_model_name(Whisper{false, false, S::large_v3_turbo}), "Whisper large-v3 turbo");
  EXPECT_EQ(display_model_name(Whisper{true, false, S::other}), "Whisper");
}

TEST(ModelNames, CoreMlLayouts) {
  using coreml::CoreMlKind;
  EXPECT_EQ(coreml::model_layout(CoreMlKind::fluidaudio, "parakeet-tdt-0.6b-v3-coreml").parts.back(),
            "JointDecisionv3");
  EXPECT_EQ(coreml::model_layout(CoreMlKind::fluidaudio, "parakeet-tdt").parts.back(), "JointDecision");
  EXPECT_EQ(coreml::model_layout(CoreMlKind::fluidaudio, "x").extra_files,
            std::vector<std::string>{"parakeet_vocab.json"});
  EXPECT_EQ(coreml::model_layout(CoreMlKind::whisperkit, "x").parts,
            (std::vector<std::string>{"MelSpectrogram", "AudioEncoder", "TextDecoder"}));
  EXPECT_TRUE(coreml::model_layout(CoreMlKind::whisper_cpp, "x").parts.empty());
  EXPECT_EQ(coreml::parakeet_version("PARAKEET-TDT-0.6B-V2"), 2);
  EXPECT_EQ(coreml::parakeet_version("parakeet-tdt-1.1b"), std::nullopt);
}

TEST(ModelNames, RankPutsOfficialQ5First) {
  auto model = [](const char* name) {
    FoundModel m;
    m.name = name;
    return m;
  };
  FoundModel f16 = model("f16"), q5 = model("q5"), kit1 = model("kit1"), kit2 = model("kit2"),
             odd = model("odd");
  f16.official = OfficialMatch{"ggml-large-v3", "f16"};
  q5.official = OfficialMatch{"ggml-large-v3-q5_0", "q5_0"};
  for (FoundModel* k : {&kit1, &kit2}) {
    k->format = ModelFormat::whisperkit, k->serves = ModelServes::english, k->sha256 = "coreml-1";
  }
  odd.serves = ModelServes::english, odd.sha256 = "abc";  // a whisper.cpp file with no official row
  std::vector<FoundModel> list{odd, kit1, f16, kit2, q5};
  rank_found(list);
  std::vector<std::string> order;
  for (const auto& m : list) order.push_back(m.name);
  EXPECT_EQ(order, (std::vector<std::string>{"q5", "f16", "kit1", "kit2", "odd"}));
}

}  // namespace
}  // namespace velmor::transcribe::found

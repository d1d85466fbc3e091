#include "transcribe/coreml/folder.h"

#include <gtest/gtest.h>

#include "transcribe/testing/fixture.h"

namespace velmor::transcribe::coreml {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

void write_parts(const fs::path& model, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    for (const char* file : {"coremldata.bin", "model.mil", "weights/weight.bin"}) {
      write_text(model / (part + ".mlmodelc") / file, "1234");
    }
  }
}

TEST(CoreMlFolder, WhisperKitNeedsItsTokenizer) {
  TempDir tmp;
  found::LocalDisk disk;
  const PathRules rules{tmp.path(), found::Platform::desktop, true};
  const fs::path model = tmp.path() / "argmax" / "whisperkit-coreml" / "openai_whisper-large-v3-turbo";
  write_parts(model, {"MelSpectrogram", "AudioEncoder", "TextDecoder"});

  auto bare = describe_model(disk, rules, model, CoreMlKind::whisperkit, "x").value();
  EXPECT_FALSE(bare.complete);
  EXPECT_EQ(bare.total_bytes, 36u);

  write_text(model / "tokenizer.json", "{}");
  write_text(model / "tokenizer_config.json", "{}");
  auto inside = describe_model(disk, rules, model, CoreMlKind::whisperkit, "x").value();
  EXPECT_TRUE(inside.complete);
  EXPECT_EQ(inside.tokenizer, model);
  EXPECT_EQ(inside.identity.substr(0, 7), "coreml-");
  EXPECT_EQ(inside.identity.size(), 7u + 64u);

  const fs::path shared = tmp.path() / "openai" / "whisper-large-v3";
  write_text(shared / "tokenizer.json", "{\"shared\":1}");
  write_text(shared / "tokenizer_config.json", "{}");
  auto up = describe_model(disk, rules, model, CoreMlKind::whisperkit, "x").value();
  EXPECT_TRUE(up.complete);
  EXPECT_EQ(up.tokenizer, shared);
  EXPECT_NE(up.identity, inside.identity);

  EXPECT_FALSE(describe_model(disk, rules, tmp.path() / "missing", CoreMlKind::whisperkit, "x"));
}

TEST(CoreMlFolder, PartsMatchByExactName) {
  TempDir tmp;
  found::LocalDisk disk;
  const PathRules rules{tmp.path(), found::Platform::desktop, true};
  const fs::path model = tmp.path() / "parakeet-tdt-0.6B-V3-coreml";
  write_parts(model, {"Preprocessor", "Encoder", "Decoder", "JointDecision"});
  write_text(model / "parakeet_vocab.json", "{}");
  EXPECT_FALSE(
      describe_model(disk, rules, model, CoreMlKind::fluidaudio, model.filename().string())->complete)
      << "a 0.6b-v3 model needs JointDecisionv3";
  write_parts(model, {"JointDecisionv3"});
  EXPECT_TRUE(
      describe_model(disk, rules, model, CoreMlKind::fluidaudio, model.filename().string())->complete);

  fs::rename(model / "Encoder.mlmodelc", model / "encoder.mlmodelc");
  EXPECT_FALSE(
      describe_model(disk, rules, model, CoreMlKind::fluidaudio, model.filename().string())->complete);
  EXPECT_FALSE(describe_model(disk, rules, model, CoreMlKind::whisper_cpp, "x")->complete);
}

TEST(CoreMlFolder, StrictRulesKeepOutOfPrivateFolders) {
  TempDir tmp;
  found::LocalDisk disk;
  const fs::path model = tmp.path() / "Downloads" / "kit";
  write_parts(model, {"MelSpectrogram", "AudioEncoder", "TextDecoder"});
  EXPECT_FALSE(
      describe_model(disk, {tmp.path(), found::Platform::desktop, true}, model, CoreMlKind::whisperkit, "x"));
  EXPECT_TRUE(describe_model(disk, {tmp.path(), found::Platform::desktop, false}, model,
                             CoreMlKind::whisperkit, "x"));
}

}  // namespace
}  // namespace velmor::transcribe::coreml

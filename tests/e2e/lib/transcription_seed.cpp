#include "tests/e2e/lib/transcription_seed.h"

#include <httplib.h>

#include <fstream>

#include "formats/transcription.h"
#include "transcribe/check.h"
#include "transcribe/coreml/folder.h"
#include "transcribe/machine.h"
#include "transcribe/ready.h"
#include "transcribe/state.h"

namespace velmor::e2e {
namespace {

namespace fs = std::filesystem;

// A WhisperKit large-v3 folder as the Hugging Face hub keeps it; it serves Arabic and English.
constexpr const char* kModelName = "openai_whisper-large-v3";

bool write_file(const fs::path& path, const std::string& text) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// state.json saying "this computer", with `stored`'s models and a passed check of `identity`.
bool save_checked_state(const fs::path& data_dir, formats::Stored stored, const std::string& identity) {
  formats::SpeedResult check;
  check.engine_id = transcribe::check::pass_id(identity);
  check.model_sha256 = identity;
  check.real_time_factor = 0.1;
  check.passed = true;
  check.audio_ms = 30'000;
  check.took_ms = 3'000;
  check.lines = 4;
  stored.choice = formats::Choice::device;
  stored.speeds = {check};
  const fs::path transcription = data_dir / "transcribe";
  std::error_code error;
  fs::create_directories(transcription, error);
  transcribe::save_state(transcription, stored);
  return fs::exists(transcription / "state.json");
}

}  // namespace

std::optional<std::string> transcription_unqualified() {
  transcribe::ReadyFacts facts;
  facts.machine = transcribe::read_machine_facts();
  const auto reason = transcribe::unable_reason(facts, {});
  if (!reason) return std::nullopt;
  return std::string(transcribe::unable_reason_text(*reason));
}

fs::path speech_helper_program() { return VELMOR_E2E_SPEECH_HELPER; }

std::optional<SeededTranscription> seed_device_transcription(const fs::path& home, const fs::path& data_dir,
                                                             std::string* failure) {
  const auto fail = [&](std::string why) -> std::optional<SeededTranscription> {
    if (failure) *failure = std::move(why);
    return std::nullopt;
  };
  const fs::path folder = home / ".cache" / "huggingface" / "hub" / "models--argmaxinc--whisperkit-coreml" /
                          "snapshots" / "0000000000000000000000000000000000000000" / kModelName;
  const auto layout =
      transcribe::coreml::model_layout(transcribe::coreml::CoreMlKind::whisperkit, kModelName);
  for (const std::string& part : layout.parts) {
    for (const char* file : {"coremldata.bin", "model.mil", "weights/weight.bin"}) {
      if (!write_file(folder / (part + ".mlmodelc") / file, "stand-in weights"))
        return fail("cannot write the model folder " + folder.string());
    }
  }
  for (const std::string& file : layout.extra_files) {
    if (!write_file(folder / file, "{}")) return fail("cannot write " + file);
  }
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) {
    if (!write_file(folder / file, "{}")) return fail(std::string("cannot write ") + file);
  }

  // The id the model search gives the folder: its files' names, sizes and times.
  transcribe::found::LocalDisk disk;
  const auto description =
      transcribe::coreml::describe_model(disk, {home, transcribe::found::Platform::desktop, true}, folder,
                                         transcribe::coreml::CoreMlKind::whisperkit, kModelName);
  if (!description || !description->complete) return fail("the seeded model folder is not complete");

  formats::ChosenModel model;
  model.path = folder;
  model.name = kModelName;
  model.model = "Whisper large-v3";
  model.sha256 = description->identity;
  model.bytes = description->total_bytes;
  model.modified_ms = description->latest_ms;
  model.source = formats::Source{std::nullopt, (home / ".cache" / "huggingface" / "hub").string()};
  model.format = formats::ModelFormat::whisperkit;
  model.serves = formats::ModelServes::arabic_and_english;
  model.tokenizer = description->tokenizer;

  formats::Stored stored;
  stored.found = model;
  if (!save_checked_state(data_dir, stored, model.sha256)) return fail("state.json could not be written");
  return SeededTranscription{folder, model.sha256};
}

std::optional<std::string> seed_whisper_transcription(const fs::path& data_dir, const fs::path& model_file,
                                                      std::string* failure) {
  const auto fail = [&](std::string why) -> std::optional<std::string> {
    if (failure) *failure = std::move(why);
    return std::nullopt;
  };
  const fs::path models = data_dir / "transcribe" / "models";
  std::error_code error;
  fs::create_directories(models, error);
  fs::copy_file(model_file, models / model_file.filename(), fs::copy_options::overwrite_existing, error);
  if (error) return fail("cannot copy the model into " + models.string() + ": " + error.message());
  transcribe::found::LocalDisk disk;
  const auto hash = disk.hash_file(models / model_file.filename(), [] { return false; }, [](std::uint64_t) {});
  if (!hash.sha256) return fail("cannot hash the copied model");
  if (!save_checked_state(data_dir, {}, *hash.sha256)) return fail("state.json could not be written");
  return *hash.sha256;
}

bool seed_account_settings(int port, std::string* failure) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  const auto answer =
      client.Put("/__devserver/settings", R"({"deviceTranscription":true,"expectedLanguages":["en"]})",
                 "application/json");
  if (answer && answer->status == 204) return true;
  if (failure)
    *failure = answer ? "the devserver answered " + std::to_string(answer->status) : "no devserver";
  return false;
}

}  // namespace velmor::e2e

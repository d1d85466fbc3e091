#pragma once
// A Transcriber whose model checks run on real files in a temporary home: a tiny whisper.cpp file
// that an injected official row matches, a tiny WhisperKit folder, a disk that can refuse paths,
// and loaders that hand out scripted engines.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "transcribe/coreml/folder.h"
#include "transcribe/mod.h"
#include "transcribe/model_checks.h"
#include "transcribe/testing/fixture.h"
#include "transcribe/testing/scripted_engine.h"
#include "util/clock.h"
#include "util/sha256.h"
#include "util/testing/log_lines.h"

namespace velmor::transcribe::testing {

namespace fs = std::filesystem;

// The real disk, counting hashes, refusing the paths in `denied` as the system refuses a user.
class CheckDisk final : public found::ModelDisk {
 public:
  found::LocalDisk local;
  int hashes = 0;
  std::set<fs::path> denied;
  std::set<fs::path> unreadable;  // facts and links answer, the bytes are refused

  Result<std::optional<fs::path>, std::error_code> link_target(const fs::path& p) override {
    if (denied.contains(p)) return refused();
    return local.link_target(p);
  }
  Result<std::vector<found::FolderEntry>, std::error_code> list_folder(const fs::path& folder) override {
    if (denied.contains(folder)) return refused();
    return local.list_folder(folder);
  }
  Result<found::FileFacts, std::error_code> stat(const fs::path& p) override {
    if (denied.contains(p)) return refused();
    return local.stat(p);
  }
  Result<std::string, std::error_code> read_limited(const fs::path& p, std::uint64_t limit) override {
    if (denied.contains(p)) return refused();
    return local.read_limited(p, limit);
  }
  found::HashOutcome hash_file(const fs::path& p, const found::StopTest& stop,
                               const found::HashProgress& progress) override {
    ++hashes;
    if (denied.contains(p) || unreadable.contains(p))
      return {std::nullopt, false, std::make_error_code(std::errc::permission_denied)};
    return local.hash_file(p, stop, progress);
  }

 private:
  static tl::unexpected<std::error_code> refused() {
    return tl::unexpected(std::make_error_code(std::errc::permission_denied));
  }
};

inline std::string sha256_hex(const std::string& bytes) { return hex_lower(Sha256::of(bytes)); }

inline void write_coreml_parts(const fs::path& model, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    for (const char* file : {"coremldata.bin", "model.mil", "weights/weight.bin"}) {
      write_text(model / (part + ".mlmodelc") / file, "1234");
    }
  }
}

// One Transcriber and its files; tables of cases make one per row.
class ModelRig {
 public:
  static constexpr const char* kModelBytes = "a whisper model";

  ModelRig() {
    write_text(model_file, kModelBytes);
    // The table's texts are views: the digest lives in the rig.
    official_digest = sha256_hex(kModelBytes);
    official_row = {"ggml-large-v3", "ggml-large-v3.bin", "f16", official_digest, std::string(kModelBytes).size(),
                    false};
  }

  // Built on first use, so a test can change the parts first.
  Transcriber& transcriber() {
    if (!transcriber_) {
      TranscriberParts parts;
      parts.folder = folder;
      parts.facts.machine = {kPlatformWindows, true, true, 32ull << 30};
      parts.facts.official = official ? *official : model::official_download(folder);
      parts.facts.whisper_engine = true;
      parts.facts.coreml_helper = with_helper;
      parts.clock = &clock;
      parts.models.disk = &disk;
      parts.models.home = home;
      parts.models.official = {official_row};
      parts.models.whisper = [this](const fs::path& file, const std::string& name) -> EngineLoad {
        whisper_loads.push_back({file, name});
        if (parts_loader_sees_mark) parts_loader_sees_mark();
        if (load_error) return unexpected(*load_error);
        return std::shared_ptr<SpeechEngine>(engine);
      };
      if (with_helper) {
        parts.models.coreml = [this](const coreml::CoreMlModel& model) -> EngineLoad {
          coreml_loads.push_back(model);
          if (load_error) return unexpected(*load_error);
          return std::shared_ptr<SpeechEngine>(engine);
        };
      }
      parts.models.samples = samples;
      transcriber_ = std::make_shared<Transcriber>(std::move(parts));
      transcriber_->set_listener([this] { ++notices; });
    }
    return *transcriber_;
  }

  formats::ChosenModel whisper_model() {
    formats::ChosenModel m;
    m.path = model_file;
    m.name = "ggml-large-v3";
    m.variant = "f16";
    m.model = "Whisper large-v3";
    m.sha256 = sha256_hex(kModelBytes);
    m.bytes = std::string(kModelBytes).size();
    m.modified_ms = disk.local.stat(model_file)->modified_ms;
    m.format = formats::ModelFormat::whisper_cpp;
    return m;
  }

  // A complete WhisperKit folder with its tokenizer inside; `serves` English only for the English
  // model.
  formats::ChosenModel whisperkit_model(const std::string& name, formats::ModelServes serves) {
    const fs::path folder_path = home / ".cache" / "huggingface" / name;
    write_coreml_parts(folder_path, {"MelSpectrogram", "AudioEncoder", "TextDecoder"});
    write_text(folder_path / "tokenizer.json", "{}");
    write_text(folder_path / "tokenizer_config.json", "{}");
    formats::ChosenModel m;
    m.path = folder_path;
    m.name = name;
    m.format = formats::ModelFormat::whisperkit;
    m.serves = serves;
    const auto description = coreml::describe_model(disk.local, {home, found::Platform::desktop, true},
                                                    folder_path, coreml::CoreMlKind::whisperkit, name);
    m.sha256 = description->identity;
    m.bytes = description->total_bytes;
    m.modified_ms = description->latest_ms;
    m.tokenizer = description->tokenizer;
    return m;
  }

  // The program's own model file in the models folder, with `bytes` as the download brought them:
  // the official entry names it, so its digest check passes.
  void place_official(const std::string& bytes) {
    const auto catalogue = model::official_download(folder);
    write_text(catalogue.models / catalogue.file_name, bytes);
    official =
        model::OfficialDownload{catalogue.file_name, bytes.size(), sha256_hex(bytes), catalogue.models};
  }

  void use_found(formats::ChosenModel model) {
    transcriber().with_state([&](WorkingState& s) {
      s.stored.choice = formats::Choice::device;
      s.stored.found = std::move(model);
    });
  }
  void use_english(formats::ChosenModel model) {
    transcriber().with_state([&](WorkingState& s) {
      s.stored.choice = formats::Choice::device;
      s.stored.english = std::move(model);
    });
  }

  template <class T>
  T state(T WorkingState::*member) {
    return transcriber().with_state([&](const WorkingState& s) { return s.*member; });
  }
  formats::Stored stored() { return state(&WorkingState::stored); }
  std::optional<ProcessingProblem> problem() { return state(&WorkingState::problem); }
  EngineSlots engines() { return state(&WorkingState::engines); }

  // The record in state.json, as the next start would read it.
  formats::Stored saved() {
    auto text = read_file(folder / "state.json");
    if (!text) return {};
    auto parsed = formats::read_record<formats::Stored>(*text);
    return parsed ? *parsed : formats::Stored{};
  }

  velmor::testing::LogLines log{log::Level::info};
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path folder = dir.path() / "data" / "transcribe";
  fs::path model_file = home / ".cache" / "whisper" / "ggml-large-v3.bin";
  std::string official_digest;
  model::OfficialModel official_row;
  ManualClock clock{100'000};
  CheckDisk disk;
  bool with_helper = false;
  std::optional<model::OfficialDownload> official;
  std::optional<std::string> load_error;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::vector<std::pair<fs::path, std::string>> whisper_loads;
  // Called inside each whisper.cpp load.
  std::function<void()> parts_loader_sees_mark;
  std::vector<coreml::CoreMlModel> coreml_loads;
  SpeedSampleSource samples;
  int notices = 0;

 private:
  std::shared_ptr<Transcriber> transcriber_;
};

class ModelFixture : public ::testing::Test, public ModelRig {};

}  // namespace velmor::transcribe::testing

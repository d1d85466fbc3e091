#pragma once
// The speech engines the Transcriber keeps loaded (one for the model in use, one for the English
// model), the loaders that make them, the samples the checks run over, and what the last passing
// check of each model saw on the disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transcribe/check.h"
#include "transcribe/coreml/request.h"
#include "transcribe/engine.h"
#include "transcribe/model.h"
#include "transcribe/found/fs.h"
#include "transcribe/found/search.h"
#include "util/result.h"

namespace velmor::transcribe {

using EngineLoad = Result<std::shared_ptr<SpeechEngine>, std::string>;
// The whisper.cpp loader: a model file and the model's name.
using WhisperLoader = std::function<EngineLoad(const std::filesystem::path& file, const std::string& name)>;
// The Core ML helper's loader; empty when this build has no helper.
using CoreMlLoader = std::function<EngineLoad(const coreml::CoreMlModel& model)>;

using SampleClip = Result<std::vector<float>, std::string>;
// The English speed sample, and the system's speech of a text (true: in English) as 16 kHz clips.
struct SpeedSampleSource {
  std::function<SampleClip()> english;
  std::function<SampleClip(const std::string& text, bool english)> speak;
};

inline constexpr const char* kSampleMissing = "the speed sample is not in the bundle";
// The English sample read from `file` (the resource "resources/speed-sample.ogg"), read anew at
// each check so that a sample put back later is found.
std::function<SampleClip()> english_sample_from(std::filesystem::path file);
// The speech callback over the system's speech command, its clips made in `folder` (the folder
// "coreml" of the transcription folder) and the command started through `run`.
std::function<SampleClip(const std::string&, bool)> check_clip_speaker(std::filesystem::path folder,
                                                                       check::RunCommand run);


// What the model checks and the engine loads take from the set-up.
struct ModelCheckParts {
  found::ModelDisk* disk = nullptr;  // the computer's own file system when none
  // The home folder and platform of the link and private-folder rules.
  std::filesystem::path home;
  found::Platform platform = found::Platform::desktop;
  std::vector<model::OfficialModel> official{model::official_models().begin(), model::official_models().end()};
  WhisperLoader whisper;  // whisper::load_engine when none
  CoreMlLoader coreml;
  SpeedSampleSource samples;
};

// What a passing check saw of a found model: a load compares the disk with it again, so a file
// swapped in between the check and the load is never loaded.
struct CheckedModel {
  std::filesystem::path path;  // as stored
  std::string identity;
  std::filesystem::path resolved;
  found::FileFacts facts;
};

// Read and changed under the state mutex. An engine taken out of a slot is let go after the
// mutex is released: the last release of a Core ML engine stops its helper process.
struct EngineSlots {
  std::shared_ptr<SpeechEngine> main;
  std::shared_ptr<SpeechEngine> english;
  std::uint64_t last_use_ms = 0;  // monotonic
  // Failed loads of the model in use, and the monotonic time before which jobs wait after one.
  std::uint32_t load_failures = 0;
  std::uint64_t not_before_ms = 0;
  std::optional<CheckedModel> main_checked;
  std::optional<CheckedModel> english_checked;
};

}  // namespace velmor::transcribe

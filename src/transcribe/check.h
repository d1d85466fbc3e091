#pragma once
// The results of the speed and accuracy checks: which pass a model identity belongs to, how a
// result is found and recorded, and the older forms of the results that a start migrates.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/transcription.h"

namespace velmor::transcribe::check {

inline constexpr std::string_view kWhisperPass = "whisper.cpp-1.8.3/pass-1";
inline constexpr std::string_view kCoreMlPass = "velmor-coreml-1/pass-1";
// The key and engine id an earlier version used for the official model.
inline constexpr std::string_view kOlderOfficialKey = "whisper.cpp-1.8.3/ggml-large-v3-q5_0/pass-1";

// The pass of a Core ML identity ("coreml-…") or of a whisper.cpp one.
std::string pass_id(std::string_view identity);
// The pass id, "/", the identity.
std::string pass_key(std::string_view identity);

bool equal_ignoring_case(std::string_view a, std::string_view b);

std::optional<formats::SpeedResult> find_result(const std::vector<formats::SpeedResult>& speeds,
                                                std::string_view identity);
// Replaces the result of the same pass and model, and drops results of passes no longer known.
void record_result(std::vector<formats::SpeedResult>& speeds, formats::SpeedResult result);
// What a check that could not run (or never ended) leaves.
formats::SpeedResult failed_result(std::string_view identity);
// A result that did not pass, or whose check could not run, counts as failed.
inline bool result_failed(const formats::SpeedResult& result) {
  return result.could_not_run || !result.passed;
}

// An older result without its model: it was the official model's.
void migrate_result(formats::SpeedResult& result, std::string_view official_sha256);
std::string migrate_testing_key(std::string_view key, std::string_view official_sha256);

}  // namespace velmor::transcribe::check

#include "transcribe/check.h"

#include <algorithm>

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

}  // namespace velmor::transcribe::check

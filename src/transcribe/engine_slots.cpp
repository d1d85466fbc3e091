#include "transcribe/engine_slots.h"

#include <system_error>

#include "transcribe/model.h"
#include "transcribe/timeline.h"

namespace velmor::transcribe {

std::function<SampleClip()> english_sample_from(std::filesystem::path file) {
  return [file = std::move(file)]() -> SampleClip {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return unexpected(std::string(kSampleMissing));
    return timeline::read_sample_file(file);
  };
}

std::function<SampleClip(const std::string&, bool)> check_clip_speaker(std::filesystem::path folder,
                                                                       check::RunCommand run) {
  return [folder = std::move(folder), run = std::move(run)](const std::string& text, bool english) {
    return check::speak_arabic_sample(text, english, folder, run);
  };
}


}  // namespace velmor::transcribe

#include "transcribe/coreml.h"

#include <system_error>

namespace velmor::transcribe::coreml {

void clean_exchange_folder(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code kind_error;
    if (!entry.is_regular_file(kind_error) || entry.is_symlink(kind_error)) continue;
    const auto name = entry.path().filename().string();
    const bool exchange = name.ends_with(".f32") || (name.starts_with("check-") && name.ends_with(".wav"));
    if (exchange) std::filesystem::remove(entry.path(), kind_error);
  }
}

}  // namespace velmor::transcribe::coreml

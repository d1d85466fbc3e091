#pragma once
#include <filesystem>

namespace velmor::transcribe::coreml {

// Deletes what a helper run left in its exchange folder: audio handed over (".f32") and spoken
// check clips ("check-….wav"). Only plain files; anything that cannot be listed or deleted stays.
void clean_exchange_folder(const std::filesystem::path& folder);

}  // namespace velmor::transcribe::coreml

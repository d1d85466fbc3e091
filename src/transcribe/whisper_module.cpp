// Loads the whisper.cpp module (built only with VELMOR_WITH_WHISPER_CPP). whisper.cpp, ggml and
// OpenMP are needed only while a model is open, so they are not part of the executable: a program
// that only records does not carry them. The module is looked for beside the executable, then
// where this build put it; it stays loaded once it is.
#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

#include "transcribe/whisper.h"

namespace velmor::transcribe::whisper {
namespace {

Result<OpenEntry, std::string> load_module() {
  std::vector<std::filesystem::path> places;
  std::error_code error;
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", error); !error) {
    places.push_back(exe.parent_path() / kModuleName);
  }
  places.emplace_back(VELMOR_WHISPER_CPP_MODULE);
  std::string failure;
  for (const auto& place : places) {
    if (!std::filesystem::is_regular_file(place, error)) continue;
    void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* text = ::dlerror();
      failure = text ? text : place.string();
      continue;
    }
    if (void* entry = ::dlsym(module, kOpenEntry)) return reinterpret_cast<OpenEntry>(entry);
    failure = place.string() + " has no " + kOpenEntry;
  }
  if (failure.empty()) failure = std::string(kModuleName) + " is missing";
  return unexpected("the speech engine's library could not be loaded: " + failure);
}

}  // namespace

Result<std::shared_ptr<const WhisperBackend>, std::string> open_whisper_cpp(
    const std::filesystem::path& model_file) {
  // Loaded once, by the first caller; later callers wait for it and share the answer.
  static const Result<OpenEntry, std::string> entry = load_module();
  if (!entry) return unexpected(entry.error());
  OpenedBackend out = unexpected(std::string(kNoContext));
  (*entry)(&model_file, &out);
  return out;
}

}  // namespace velmor::transcribe::whisper

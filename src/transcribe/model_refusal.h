#pragma once
// Why a whisper.cpp model file is not used: the file check before the library refused it, or its
// passes write scores that are not numbers. The user is told the reason as a code the front end
// words; the log keeps the check's own text.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::transcribe {

enum class ModelRefusal : std::uint8_t {
  unreadable,    // the file cannot be read
  not_a_model,   // not a whisper.cpp model at all
  cut_short,     // the file ends before its last part
  dimensions,    // a size in its header is not one of a model the engine runs
  storage_type,  // its weights are stored in a type the engine cannot run
  damaged,       // its parts do not fit together (tensors, token table, mel filters)
  not_finite,    // it loads, but its scores are not numbers, so it writes nothing
};

// The refusal that a load or pass failure's text ends with (the file check's text, or the pass's
// "the model's scores are not numbers"); none for any other failure, which says nothing of the
// model itself (a missing file, a full disk, a stop).
std::optional<ModelRefusal> refusal_of(std::string_view failure);

}  // namespace velmor::transcribe

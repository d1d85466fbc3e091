#include "transcribe/model_refusal.h"

#include <array>
#include <utility>

namespace velmor::transcribe {
namespace {

using Entry = std::pair<std::string_view, ModelRefusal>;

// Every text of the file check (whisper_cpp_check.cpp) and of a pass whose scores are not numbers
// (whisper.h), with the reason it gives the user.
constexpr std::array kTexts{
    Entry{"the file cannot be read", ModelRefusal::unreadable},
    Entry{"the file is not a whisper.cpp model", ModelRefusal::not_a_model},
    Entry{"the file ends in its header", ModelRefusal::cut_short},
    Entry{"the file ends in its mel filters", ModelRefusal::cut_short},
    Entry{"the file ends in its token table", ModelRefusal::cut_short},
    Entry{"a token is longer than the rest of the file", ModelRefusal::cut_short},
    Entry{"the file ends in a tensor", ModelRefusal::cut_short},
    Entry{"the file ends in a tensor's data", ModelRefusal::cut_short},
    Entry{"the vocabulary size is out of range", ModelRefusal::dimensions},
    Entry{"the audio context is out of range", ModelRefusal::dimensions},
    Entry{"the text context is out of range", ModelRefusal::dimensions},
    Entry{"the widths of the encoder and the decoder differ or are out of range", ModelRefusal::dimensions},
    Entry{"a head count is out of range", ModelRefusal::dimensions},
    Entry{"the width is not a multiple of the head count", ModelRefusal::dimensions},
    Entry{"a layer count is out of range", ModelRefusal::dimensions},
    Entry{"the number of mel bands is out of range", ModelRefusal::dimensions},
    Entry{"the storage type of the weights is unknown", ModelRefusal::storage_type},
    Entry{"the convolutions are stored in a type the engine cannot run", ModelRefusal::storage_type},
    Entry{"the weights are stored in a type the engine cannot run", ModelRefusal::storage_type},
    Entry{"the weights' rows do not fit their storage type", ModelRefusal::storage_type},
    Entry{"a tensor's storage type is unknown", ModelRefusal::storage_type},
    Entry{"the mel filters do not fit the model", ModelRefusal::damaged},
    Entry{"the token table's size is out of range", ModelRefusal::damaged},
    Entry{"the token table has no blank", ModelRefusal::damaged},
    Entry{"a tensor has an impossible number of dimensions", ModelRefusal::damaged},
    Entry{"a tensor's name is out of range", ModelRefusal::damaged},
    Entry{"the file holds a tensor the model does not have", ModelRefusal::damaged},
    Entry{"the file holds a tensor twice", ModelRefusal::damaged},
    Entry{"a tensor has the wrong shape", ModelRefusal::damaged},
    Entry{"a tensor's storage does not fit the model", ModelRefusal::damaged},
    Entry{"the file lacks tensors of the model", ModelRefusal::damaged},
    Entry{"the model's scores are not numbers", ModelRefusal::not_finite},
};

}  // namespace

std::optional<ModelRefusal> refusal_of(std::string_view failure) {
  for (const auto& [text, refusal] : kTexts) {
    // Whole texts only: "… a tensor" must not be taken from "… a tensor's data" (both are the same
    // reason, but another pair might not be).
    if (failure.ends_with(text) &&
        (failure.size() == text.size() || failure[failure.size() - text.size() - 1] == ' '))
      return refusal;
  }
  return std::nullopt;
}

}  // namespace velmor::transcribe

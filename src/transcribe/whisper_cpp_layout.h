#pragma once
// The layout of a whisper.cpp model file (the ggml format the library loads): a header of eleven
// 32-bit fields, the mel filters, the token table, then one record per weight tensor. Shared by the
// check that runs before a file reaches the library and by the generator of the tests' model.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::transcribe::whisper::layout {

inline constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml", little-endian
// The spectrogram's frequency bins: the library's FFT size of 400 gives 201.
inline constexpr std::int32_t kFftBins = 201;
// Vocabulary sizes of the released models: English-only, multilingual, multilingual with 100 languages.
inline constexpr std::int32_t kVocabEnglish = 51864;
inline constexpr std::int32_t kVocabLargeV3 = 51866;
// Token ids below end-of-text are text; the end-of-text id of a multilingual model.
inline constexpr std::int32_t kTextTokensMultilingual = 50257;

struct Header {
  std::int32_t n_vocab = 0;
  std::int32_t n_audio_ctx = 0;
  std::int32_t n_audio_state = 0;
  std::int32_t n_audio_head = 0;
  std::int32_t n_audio_layer = 0;
  std::int32_t n_text_ctx = 0;
  std::int32_t n_text_state = 0;
  std::int32_t n_text_head = 0;
  std::int32_t n_text_layer = 0;
  std::int32_t n_mels = 0;
  std::int32_t ftype = 0;  // storage of the weight matrices, plus 1000 × the quantisation version
};

// How a tensor is stored: always 32-bit floats; the convolutions' type (f32 for an f32 model, else
// f16); the weight matrices' type given by the header's ftype.
enum class Storage { f32, conv, weights };

struct Tensor {
  std::string name;
  std::array<std::int64_t, 3> ne{1, 1, 1};  // sizes, innermost first
  int dims = 1;                             // as the converters write them
  Storage storage = Storage::f32;
};

// Every tensor the library expects of a model with this header, in the converters' order.
std::vector<Tensor> tensors(const Header& header);

}  // namespace velmor::transcribe::whisper::layout

#include "transcribe/whisper_cpp_check.h"

#include <ggml-cpu.h>
#include <ggml.h>

#include <array>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include "transcribe/whisper_cpp_layout.h"

namespace velmor::transcribe::whisper {
namespace {

namespace fs = std::filesystem;

// Reads the file front to back and knows how many bytes are left.
class Reader {
 public:
  Reader(const fs::path& path, std::uint64_t size) : in_(path, std::ios::binary), left_(size) {}
  bool open() const { return static_cast<bool>(in_); }
  std::uint64_t left() const { return left_; }
  template <class T>
  bool read(T& value) {
    return bytes(&value, sizeof value);
  }
  bool bytes(void* out, std::uint64_t n) {
    if (n > left_) return false;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) return false;
    left_ -= n;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > left_) return false;
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!in_) return false;
    left_ -= n;
    return true;
  }

 private:
  std::ifstream in_;
  std::uint64_t left_;
};

// The weight type of a header's ftype, none for a value the library does not know (which it
// answers with an abort).
std::optional<ggml_type> weight_type(std::int32_t ftype) {
  switch (ftype % GGML_QNT_VERSION_FACTOR) {
    case GGML_FTYPE_ALL_F32:
    case GGML_FTYPE_MOSTLY_F16:
    case GGML_FTYPE_MOSTLY_BF16:
    case GGML_FTYPE_MOSTLY_Q4_0:
    case GGML_FTYPE_MOSTLY_Q4_1:
    case GGML_FTYPE_MOSTLY_Q1_0:
    case GGML_FTYPE_MOSTLY_Q5_0:
    case GGML_FTYPE_MOSTLY_Q5_1:
    case GGML_FTYPE_MOSTLY_Q8_0:
    case GGML_FTYPE_MOSTLY_MXFP4:
    case GGML_FTYPE_MOSTLY_NVFP4:
    case GGML_FTYPE_MOSTLY_Q2_K:
    case GGML_FTYPE_MOSTLY_Q3_K:
    case GGML_FTYPE_MOSTLY_Q4_K:
    case GGML_FTYPE_MOSTLY_Q5_K:
    case GGML_FTYPE_MOSTLY_Q6_K:
    case GGML_FTYPE_MOSTLY_IQ2_XXS:
    case GGML_FTYPE_MOSTLY_IQ2_XS:
    case GGML_FTYPE_MOSTLY_IQ3_XXS:
    case GGML_FTYPE_MOSTLY_IQ1_S:
    case GGML_FTYPE_MOSTLY_IQ1_M:
    case GGML_FTYPE_MOSTLY_IQ4_NL:
    case GGML_FTYPE_MOSTLY_IQ4_XS:
    case GGML_FTYPE_MOSTLY_IQ3_S:
    case GGML_FTYPE_MOSTLY_IQ2_S:
      return ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype % GGML_QNT_VERSION_FACTOR));
    default:
      return std::nullopt;
  }
}

bool known_type(std::int32_t type) {
  if (type < 0 || type >= GGML_TYPE_COUNT) return false;
  const auto t = static_cast<ggml_type>(type);
  return ggml_blck_size(t) > 0 && ggml_type_size(t) > 0;
}

// Bytes of `elements` values of a type; the library stores whole blocks only.
std::optional<std::uint64_t> stored_bytes(ggml_type type, std::int64_t elements) {
  const auto block = ggml_blck_size(type);
  if (block <= 0 || elements % block != 0) return std::nullopt;
  return static_cast<std::uint64_t>(elements / block) * ggml_type_size(type);
}

// Whether the engine's operations take a tensor of this place in the model stored as `type`, with
// rows `row` values wide. The library plans every tensor's type from the header alone, and an
// operation handed a type it does not take aborts the whole program in the middle of a pass: the
// convolutions run through an im2col that takes 16-bit kernels only (an all-f32 model has f32
// ones), and a weight matrix is multiplied with the activations turned into its dot-product
// partner type, whole blocks of both to a row.
std::optional<std::string> op_fault(layout::Storage storage, ggml_type type, std::int64_t row) {
  switch (storage) {
    case layout::Storage::f32:
      return std::nullopt;
    case layout::Storage::conv:
      if (type != GGML_TYPE_F16) return "the convolutions are stored in a type the engine cannot run";
      return std::nullopt;
    case layout::Storage::weights:
      break;
  }
  const auto* traits = ggml_get_type_traits_cpu(type);
  if (traits == nullptr || traits->vec_dot == nullptr)
    return "the weights are stored in a type the engine cannot run";
  const ggml_type partner = traits->vec_dot_type;
  const auto* partner_traits = ggml_get_type_traits_cpu(partner);
  if (partner_traits == nullptr || partner_traits->from_float == nullptr)
    return "the weights are stored in a type the engine cannot run";
  if (row % ggml_blck_size(type) != 0 || row % ggml_blck_size(partner) != 0)
    return "the weights' rows do not fit their storage type";
  return std::nullopt;
}

bool within(std::int32_t v, std::int32_t low, std::int32_t high) { return v >= low && v <= high; }

// What the engine runs: the sizes of the released models, tiny to large-v3 and its turbo, with a
// small margin above the largest, and below them down to the small models the tests use. Outside
// them the library takes the header and then ends the process: a text context of one or two tokens
// leaves no room for its prompt (a segmentation fault), one of 65536 asks its allocator for more
// than it can give (an exception through its C face), and 256 layers overflow the table its model
// context is made with (an assertion that aborts).
constexpr std::int32_t kAudioContext = 1500;    // 30 s of audio in every released model
constexpr std::int32_t kLeastTextContext = 32;  // released: 448
constexpr std::int32_t kMostTextContext = 512;
constexpr std::int32_t kLeastWidth = 64;  // released: 384 to 1280
constexpr std::int32_t kMostWidth = 1536;
constexpr std::int32_t kMostHeads = 24;   // released: 6 to 20
constexpr std::int32_t kMostLayers = 40;  // released: 2 to 32
// Released: 64 values per head in every model.
constexpr std::int32_t kLeastHeadWidth = 16;
constexpr std::int32_t kMostHeadWidth = 128;

std::optional<std::string> header_fault(const layout::Header& h) {
  if (!within(h.n_vocab, layout::kVocabEnglish, layout::kVocabLargeV3)) return "the vocabulary size is out of range";
  // The spectrogram's window is made for 30 s at a time.
  if (h.n_audio_ctx != kAudioContext) return "the audio context is out of range";
  if (!within(h.n_text_ctx, kLeastTextContext, kMostTextContext)) return "the text context is out of range";
  if (h.n_audio_state != h.n_text_state || !within(h.n_audio_state, kLeastWidth, kMostWidth))
    return "the widths of the encoder and the decoder differ or are out of range";
  if (!within(h.n_audio_head, 1, kMostHeads) || !within(h.n_text_head, 1, kMostHeads))
    return "a head count is out of range";
  if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
    return "the width is not a multiple of the head count";
  for (std::int32_t heads : {h.n_audio_head, h.n_text_head}) {
    if (!within(h.n_audio_state / heads, kLeastHeadWidth, kMostHeadWidth))
      return "a head count is out of range";
  }
  if (!within(h.n_audio_layer, 1, kMostLayers) || !within(h.n_text_layer, 1, kMostLayers))
    return "a layer count is out of range";
  // 80 bands, and 128 from large-v3 on.
  if (h.n_mels != 80 && h.n_mels != 128) return "the number of mel bands is out of range";
  if (h.ftype < 0 || !weight_type(h.ftype)) return "the storage type of the weights is unknown";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> model_file_fault(const fs::path& model_file) {
  std::error_code error;
  const auto size = fs::file_size(model_file, error);
  if (error) return "the file cannot be read";
  Reader in(model_file, size);
  if (!in.open()) return "the file cannot be read";

  std::uint32_t magic = 0;
  if (!in.read(magic) || magic != layout::kMagic) return "the file is not a whisper.cpp model";
  layout::Header h;
  for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                              &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
    if (!in.read(*field)) return "the file ends in its header";
  }
  if (auto fault = header_fault(h)) return fault;

  std::int32_t filter_mels = 0;
  std::int32_t filter_bins = 0;
  if (!in.read(filter_mels) || !in.read(filter_bins)) return "the file ends in its mel filters";
  if (filter_mels != h.n_mels || filter_bins != layout::kFftBins) return "the mel filters do not fit the model";
  if (!in.skip(static_cast<std::uint64_t>(filter_mels) * static_cast<std::uint64_t>(filter_bins) * sizeof(float)))
    return "the file ends in its mel filters";

  std::int32_t tokens = 0;
  if (!in.read(tokens)) return "the file ends in its token table";
  if (!within(tokens, 0, h.n_vocab)) return "the token table's size is out of range";
  bool blank = false;
  for (std::int32_t i = 0; i < tokens; ++i) {
    std::uint32_t length = 0;
    if (!in.read(length)) return "the file ends in its token table";
    if (length == 1) {
      char c = 0;
      if (!in.bytes(&c, 1)) return "the file ends in its token table";
      blank = blank || c == ' ';
    } else if (!in.skip(length)) {
      return "a token is longer than the rest of the file";
    }
  }
  // A pass looks the blank up by its text, and throws when it is missing.
  if (!blank) return "the token table has no blank";

  const ggml_type wtype = *weight_type(h.ftype);
  const ggml_type ctype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const auto planned = [&](const layout::Tensor& t) {
    return t.storage == layout::Storage::f32    ? GGML_TYPE_F32
           : t.storage == layout::Storage::conv ? ctype
                                                : wtype;
  };
  std::map<std::string, layout::Tensor> expected;
  for (auto& t : layout::tensors(h)) {
    if (auto fault = op_fault(t.storage, planned(t), t.ne[0])) return fault;
    expected.emplace(t.name, std::move(t));
  }
  std::map<std::string, bool> seen;

  // The library reads tensor records until the file ends; it must end exactly after the last one.
  while (in.left() > 0) {
    std::int32_t dims = 0;
    std::int32_t name_length = 0;
    std::int32_t stored_type = 0;
    if (!in.read(dims) || !in.read(name_length) || !in.read(stored_type)) return "the file ends in a tensor";
    if (!within(dims, 1, 4)) return "a tensor has an impossible number of dimensions";
    std::array<std::int64_t, 4> ne{1, 1, 1, 1};
    for (int d = 0; d < dims; ++d) {
      std::int32_t n = 0;
      if (!in.read(n)) return "the file ends in a tensor";
      ne[static_cast<std::size_t>(d)] = n;
    }
    if (name_length <= 0 || static_cast<std::uint64_t>(name_length) > in.left()) return "a tensor's name is out of range";
    std::string name(static_cast<std::size_t>(name_length), '\0');
    if (!in.bytes(name.data(), name.size())) return "the file ends in a tensor";
    const auto it = expected.find(name);
    if (it == expected.end()) return "the file holds a tensor the model does not have";
    if (seen[name]) return "the file holds a tensor twice";
    seen[name] = true;
    const auto& want = it->second;
    if (ne[0] != want.ne[0] || ne[1] != want.ne[1] || ne[2] != want.ne[2] || ne[3] != 1)
      return "a tensor has the wrong shape";
    if (!known_type(stored_type)) return "a tensor's storage type is unknown";
    const ggml_type type = planned(want);
    const std::int64_t elements = want.ne[0] * want.ne[1] * want.ne[2];
    const auto bytes = stored_bytes(type, elements);
    // The library's own test of a stored type: its bytes per value, over the model type's blocks.
    const auto stored = static_cast<std::uint64_t>(elements) * ggml_type_size(static_cast<ggml_type>(stored_type)) /
                        static_cast<std::uint64_t>(ggml_blck_size(type));
    if (!bytes || stored != *bytes) return "a tensor's storage does not fit the model";
    if (!in.skip(*bytes)) return "the file ends in a tensor's data";
  }
  if (seen.size() != expected.size()) return "the file lacks tensors of the model";
  return std::nullopt;
}

}  // namespace velmor::transcribe::whisper

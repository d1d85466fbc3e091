#pragma once
// What the names, headers and config files of models that other programs stored say about them,
// and whether this program can use them. Pure functions: no file access, no lock, no state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/enums.h"
#include "formats/transcription.h"

namespace velmor::transcribe::found {

using formats::ModelFormat;
using formats::ModelProvider;
using formats::ModelServes;
using formats::Source;
// Why a found model is not used (written under "reason").
using UnusableReason = formats::RefusalReason;

// The order is the value (0 to 9).
enum class WhisperSize : std::uint8_t {
  tiny,
  base,
  small,
  medium,
  large,
  large_v1,
  large_v2,
  large_v3,
  large_v3_turbo,
  other
};

struct Whisper {
  bool english_only = false;
  bool distil = false;
  WhisperSize size = WhisperSize::other;
  friend bool operator==(const Whisper&, const Whisper&) = default;
};

// A Parakeet model, or a Core ML folder known only by its name: the name as found.
struct Parakeet {
  std::string name;
  friend bool operator==(const Parakeet&, const Parakeet&) = default;
};

using ModelName = std::variant<Whisper, Parakeet>;

// Usable with the calls it serves, or unusable with the reason.
struct ModelVerdict {
  std::optional<ModelServes> serves;
  std::optional<UnusableReason> reason;
  friend bool operator==(const ModelVerdict&, const ModelVerdict&) = default;
};

// The header fields of a whisper.cpp file that classification reads.
struct GgmlHeader {
  std::int32_t vocabulary = 0;
  std::int32_t encoder_layers = 0;
  std::int32_t decoder_layers = 0;
  std::int32_t mel_bins = 0;
  std::int32_t storage_type = 0;
};
inline constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
inline constexpr std::size_t kGgmlHeaderBytes = 48;
// The header of the first 48 bytes of a file, or none when they are short or lack the magic.
std::optional<GgmlHeader> read_ggml_header(std::span<const std::uint8_t> bytes);

// What the official table says of a file whose size and SHA-256 matched one of its rows.
struct OfficialMatch {
  std::string name;
  std::string variant;
  friend bool operator==(const OfficialMatch&, const OfficialMatch&) = default;
};

// One model found on the computer.
struct FoundModel {
  std::filesystem::path path;
  std::string name;   // the file or folder name without its ".bin" endings, or the official name
  std::string model;  // the display name
  std::optional<std::string> variant;
  Source source;
  ModelFormat format = ModelFormat::whisper_cpp;
  std::optional<ModelProvider> provider;
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;
  std::optional<std::string> sha256;  // the model id: the file's digest or a Core ML identity
  std::optional<std::filesystem::path> tokenizer;
  std::optional<OfficialMatch> official;
  std::optional<UnusableReason> reason;
  std::optional<ModelServes> serves;
  friend bool operator==(const FoundModel&, const FoundModel&) = default;
};

std::optional<ModelName> parse_model_name(std::string_view name);
Whisper classify_ggml_header(std::int32_t vocabulary, std::int32_t encoder_layers,
                             std::int32_t decoder_layers, std::int32_t mel_bins, std::string_view file_name);
std::optional<Whisper> read_hf_config(std::string_view bytes);
ModelVerdict judge_model(const ModelName& name, ModelFormat format);
std::string ggml_type_name(std::int32_t storage_type);
std::vector<std::string> display_words(std::string_view name);
// "Whisper large-v3", "Distil-Whisper small.en", "Parakeet TDT 0.6B v2 coreml".
std::string display_model_name(const ModelName& name);
std::optional<ModelProvider> provider_of(ModelFormat format);
void rank_found(std::vector<FoundModel>& models);

// ASCII A-Z to a-z, other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace velmor::transcribe::found

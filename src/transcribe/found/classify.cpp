#include "transcribe/found/classify.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "formats/json/value.h"

namespace velmor::transcribe::found {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Encoder layers decide the size; 32 layers are told apart by mel bins and decoder layers. The
// caller says what a 32-layer model with the old mel bins is.
template <typename OldLarge>
Whisper by_layers(std::int64_t encoder, std::int64_t decoder, std::int64_t mel_bins, OldLarge old_large) {
  Whisper w;
  switch (encoder) {
    case 4:
      w.size = WhisperSize::tiny;
      break;
    case 6:
      w.size = WhisperSize::base;
      break;
    case 12:
      w.size = WhisperSize::small;
      break;
    case 24:
      w.size = WhisperSize::medium;
      w.distil = decoder < 24;
      break;
    case 32:
      if (mel_bins == 128) {
        if (decoder == 4) {
          w.size = WhisperSize::large_v3_turbo;
        } else {
          w.size = WhisperSize::large_v3;
          w.distil = decoder != 32;
        }
      } else {
        old_large(w);
        w.distil = w.distil || decoder < 32;
      }
      break;
    default:
      w.size = WhisperSize::other;
      break;
  }
  return w;
}

// A JSON integer that fits 64 signed bits.
std::optional<std::int64_t> integer_member(const formats::Value& object, std::string_view key) {
  const formats::Value* v = object.find(key);
  if (v == nullptr || v->kind() != formats::Value::Kind::number) return std::nullopt;
  const formats::Number& n = v->as_number();
  switch (n.kind) {
    case formats::Number::Kind::unsigned_integer:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(n.u);
    case formats::Number::Kind::negative_integer:
      return n.i;
    case formats::Number::Kind::floating:
      return std::nullopt;
  }
  return std::nullopt;
}

// A decimal floating-point text as strtod takes it, wholly: sign, digits, point, exponent, or
// inf/infinity/nan; hexadecimal forms are not decimal.
bool is_decimal_number(const std::string& text) {
  if (text.empty()) return false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  std::strtod(begin, &end);
  return end != begin && *end == '\0';
}

const char* size_word(WhisperSize size) {
  switch (size) {
    case WhisperSize::tiny:
      return "tiny";
    case WhisperSize::base:
      return "base";
    case WhisperSize::small:
      return "small";
    case WhisperSize::medium:
      return "medium";
    case WhisperSize::large:
      return "large";
    case WhisperSize::large_v1:
      return "large-v1";
    case WhisperSize::large_v2:
      return "large-v2";
    case WhisperSize::large_v3:
      return "large-v3";
    case WhisperSize::large_v3_turbo:
      return "large-v3 turbo";
    case WhisperSize::other:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<GgmlHeader> read_ggml_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kGgmlHeaderBytes || le32(bytes, 0) != kGgmlMagic) return std::nullopt;
  auto at = [&](std::size_t offset) { return static_cast<std::int32_t>(le32(bytes, offset)); };
  return GgmlHeader{at(4), at(20), at(36), at(40), at(44)};
}

std::optional<ModelName> parse_model_name(std::string_view name) {
  const std::string n = ascii_lower(name);
  if (has(n, "parakeet")) return Parakeet{std::string(name)};
  const bool turbo = has(n, "turbo") || has(n, "v20240930");
  Whisper w;
  if (has(n, "large-v3") || has(n, "large_v3") || has(n, "largev3")) {
    w.size = turbo ? WhisperSize::large_v3_turbo : WhisperSize::large_v3;
  } else if (turbo) {
    w.size = WhisperSize::large_v3_turbo;
  } else if (has(n, "large-v2") || has(n, "large_v2")) {
    w.size = WhisperSize::large_v2;
  } else if (has(n, "large-v1") || has(n, "large_v1")) {
    w.size = WhisperSize::large_v1;
  } else if (has(n, "large")) {
    w.size = WhisperSize::large;
  } else if (has(n, "medium")) {
    w.size = WhisperSize::medium;
  } else if (has(n, "small")) {
    w.size = WhisperSize::small;
  } else if (has(n, "base")) {
    w.size = WhisperSize::base;
  } else if (has(n, "tiny")) {
    w.size = WhisperSize::tiny;
  } else if (has(n, "whisper")) {
    w.size = WhisperSize::other;
  } else {
    return std::nullopt;
  }
  w.english_only = has(n, ".en");
  w.distil = has(n, "distil");
  return w;
}

Whisper classify_ggml_header(std::int32_t vocabulary, std::int32_t encoder_layers,
                             std::int32_t decoder_layers, std::int32_t mel_bins, std::string_view file_name) {
  const std::string n = ascii_lower(file_name);
  Whisper w = by_layers(encoder_layers, decoder_layers, mel_bins, [&](Whisper& large) {
    large.size = has(n, "large-v2")   ? WhisperSize::large_v2
                 : has(n, "large-v1") ? WhisperSize::large_v1
                                      : WhisperSize::large;
    large.distil = has(n, "distil");
  });
  w.english_only = vocabulary == 51864;
  return w;
}

std::optional<Whisper> read_hf_config(std::string_view bytes) {
  auto parsed = formats::parse_value(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const formats::Value& config = *parsed;
  const formats::Value* type = config.find("model_type");
  bool whisper = type != nullptr && type->is_string() && type->as_string() == "whisper";
  if (!whisper) {
    const formats::Value* arch = config.find("architectures");
    if (arch != nullptr && arch->is_array()) {
      for (const formats::Value& a : arch->as_array()) {
        if (a.is_string() && a.as_string().starts_with("Whisper")) whisper = true;
      }
    }
  }
  if (!whisper) return std::nullopt;
  const auto encoder = integer_member(config, "encoder_layers");
  const auto decoder = integer_member(config, "decoder_layers");
  if (!encoder || !decoder) return std::nullopt;
  const std::int64_t mel_bins = integer_member(config, "num_mel_bins").value_or(80);
  const std::int64_t vocabulary = integer_member(config, "vocab_size").value_or(0);
  Whisper w =
      by_layers(*encoder, *decoder, mel_bins, [](Whisper& large) { large.size = WhisperSize::large; });
  w.english_only = vocabulary == 51864;
  return w;
}

ModelVerdict judge_model(const ModelName& name, ModelFormat format) {
  auto usable = [](ModelServes serves) { return ModelVerdict{serves, std::nullopt}; };
  auto unusable = [](UnusableReason reason) { return ModelVerdict{std::nullopt, reason}; };
  if (format == ModelFormat::faster_whisper || format == ModelFormat::pytorch ||
      format == ModelFormat::transformers) {
    return unusable(UnusableReason::format);
  }
  if (const auto* w = std::get_if<Whisper>(&name)) {
    if (w->distil) return unusable(UnusableReason::too_small);
    switch (w->size) {
      case WhisperSize::tiny:
      case WhisperSize::base:
      case WhisperSize::small:
      case WhisperSize::medium:
        return unusable(UnusableReason::too_small);
      case WhisperSize::large:
      case WhisperSize::large_v1:
      case WhisperSize::large_v2:
        return unusable(UnusableReason::older_version);
      case WhisperSize::large_v3:
        if (format == ModelFormat::core_ml) return unusable(UnusableReason::format);
        return usable(w->english_only ? ModelServes::english : ModelServes::arabic_and_english);
      case WhisperSize::large_v3_turbo:
        if (format == ModelFormat::whisper_cpp) return unusable(UnusableReason::turbo);
        if (format == ModelFormat::core_ml) return unusable(UnusableReason::format);
        return usable(ModelServes::english);
      case WhisperSize::other:
        return unusable(UnusableReason::unsupported);
    }
    return unusable(UnusableReason::unsupported);
  }
  const std::string n = ascii_lower(std::get<Parakeet>(name).name);
  if (has(n, "eou") || has(n, "streaming")) return unusable(UnusableReason::live_only);
  if (format != ModelFormat::core_ml) return unusable(UnusableReason::format);
  if (has(n, "tdt-0.6b-v2") || has(n, "tdt-0.6b-v3")) {
    return has(n, "ctc") ? unusable(UnusableReason::unsupported) : usable(ModelServes::english);
  }
  return unusable(UnusableReason::unsupported);
}

std::string ggml_type_name(std::int32_t storage_type) {
  const int type = ((storage_type % 1000) + 1000) % 1000;
  switch (type) {
    case 0:
      return "f32";
    case 1:
      return "f16";
    case 2:
      return "q4_0";
    case 3:
      return "q4_1";
    case 7:
      return "q8_0";
    case 8:
      return "q5_0";
    case 9:
      return "q5_1";
    case 10:
      return "q2_k";
    case 11:
      return "q3_k";
    case 12:
      return "q4_k";
    case 13:
      return "q5_k";
    case 14:
      return "q6_k";
    default:
      return "type " + std::to_string(type);
  }
}

std::vector<std::string> display_words(std::string_view name) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("-_", start);
    if (end == std::string_view::npos) end = name.size();
    std::string piece = ascii_lower(name.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (piece == "tdt" || piece == "ctc" || piece == "eou" || piece == "rnnt") {
      for (char& c : piece) c = static_cast<char>(c - 'a' + 'A');
    } else if (piece == "parakeet") {
      piece = "Parakeet";
    } else if (piece.back() == 'b' && is_decimal_number(piece.substr(0, piece.size() - 1))) {
      piece.back() = 'B';
    }
    words.push_back(std::move(piece));
  }
  return words;
}

std::string display_model_name(const ModelName& name) {
  if (const auto* w = std::get_if<Whisper>(&name)) {
    std::string text = w->distil ? "Distil-Whisper" : "Whisper";
    if (const char* word = size_word(w->size)) {
      text += ' ';
      text += word;
      if (w->english_only) text += ".en";
    }
    return text;
  }
  std::string text;
  for (const std::string& word : display_words(std::get<Parakeet>(name).name)) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

std::optional<ModelProvider> provider_of(ModelFormat format) {
  switch (format) {
    case ModelFormat::whisper_cpp:
      return ModelProvider::whisper_cpp;
    case ModelFormat::whisperkit:
      return ModelProvider::whisperkit;
    case ModelFormat::core_ml:
      return ModelProvider::fluidaudio;
    default:
      return std::nullopt;
  }
}

void rank_found(std::vector<FoundModel>& models) {
  auto key = [](const FoundModel& m) {
    if (m.official) return m.official->variant == "q5_0" ? 0 : 1;
    if (!m.reason && m.serves && m.format != ModelFormat::whisper_cpp && m.sha256) return 2;
    return 3;
  };
  std::stable_sort(models.begin(), models.end(),
                   [&](const FoundModel& a, const FoundModel& b) { return key(a) < key(b); });
}

}  // namespace velmor::transcribe::found

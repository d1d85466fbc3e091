#include "update/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <optional>
#include <vector>

#include "update/version.h"
#include "util/text.h"

namespace velmor::update {
namespace {

constexpr std::string_view kBadEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kKeyId = "The signature was created with a different key than the one provided";
constexpr std::string_view kFailed = "The signature verification failed";

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PublicKey {
  unsigned char key_id[8];
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

Result<PublicKey, std::string> read_public_key(std::string_view text) {
  const auto file = from_base64(trim_ascii(text));
  if (!file) return unexpected(std::string(kBadEncoding));
  const std::string_view decoded(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(decoded);
  // A comment line and the key line; a bare key line is taken too.
  const std::string_view key_line = lines.size() >= 2 ? lines[1] : (lines.empty() ? "" : lines[0]);
  const auto raw = from_base64(trim_ascii(key_line));
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES) return unexpected(std::string(kBadEncoding));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return unexpected(std::string("Unexpected signature algorithm"));
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id);
  std::copy(raw->begin() + 10, raw->end(), key.key);
  return key;
}

}  // namespace

Result<VerifiedSignature, std::string> verify_minisign(std::span<const unsigned char> data,
                                                       std::string_view public_key,
                                                       std::string_view signature) {
  if (sodium_init() < 0) return unexpected(std::string("the signature library could not start"));
  const auto key = TRY(read_public_key(public_key));
  const auto file = from_base64(trim_ascii(signature));
  if (!file) return unexpected(std::string(kBadEncoding));
  const std::string_view decoded(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(decoded);
  if (lines.size() < 4) return unexpected(std::string(kBadEncoding));
  const auto sig = from_base64(trim_ascii(lines[1]));
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return unexpected(std::string(kBadEncoding));
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) return unexpected(std::string(kBadEncoding));
  const std::string_view trusted = lines[2].substr(kTrusted.size());
  const auto global = from_base64(trim_ascii(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return unexpected(std::string(kBadEncoding));

  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!legacy && !prehashed) {
    return unexpected(std::string("This signature algorithm is not supported by this implementation"));
  }
  if (!std::equal(sig->begin() + 2, sig->begin() + 10, key.key_id)) return unexpected(std::string(kKeyId));
  const unsigned char* signature_bytes = sig->data() + 10;

  bool good = false;
  if (legacy) {
    good = crypto_sign_verify_detached(signature_bytes, data.data(), data.size(), key.key) == 0;
  } else {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    good = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest, key.key) == 0;
  }
  if (!good) return unexpected(std::string(kFailed));

  // The global signature covers the package's signature and the trusted comment.
  std::vector<unsigned char> covered(signature_bytes, signature_bytes + crypto_sign_BYTES);
  covered.insert(covered.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.key) != 0) {
    return unexpected(std::string(kFailed));
  }
  return VerifiedSignature{std::string(trusted)};
}

Result<void, std::string> check_signed_version(std::string_view trusted_comment, std::string_view version) {
  std::optional<std::string_view> signed_version;
  std::string_view rest = trusted_comment;
  while (true) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.substr(0, 8) == "version:") {
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    return unexpected(std::string(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."));
  }
  auto skip_v = [](std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
  };
  auto build_of = [](std::string_view text) {
    text = trim_ascii(text);
    const auto plus = text.find('+');
    return plus == std::string_view::npos ? std::string_view{} : text.substr(plus + 1);
  };
  const std::string_view a = skip_v(*signed_version);
  const std::string_view b = skip_v(version);
  const auto pa = parse_version(a);
  const auto pb = parse_version(b);
  const bool same = pa && pb ? (*pa == *pb && build_of(a) == build_of(b)) : *signed_version == version;
  if (!same) {
    return unexpected(fmt::format(
        "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
        "response may have been tampered with to force installing a different release.",
        *signed_version, version));
  }
  return {};
}

Result<void, std::string> verify_package(std::span<const unsigned char> data, std::string_view public_key,
                                         std::string_view signature, bool require_signed_version,
                                         std::string_view version) {
  const auto verified = TRY(verify_minisign(data, public_key, signature));
  if (!require_signed_version) return {};
  return check_signed_version(verified.trusted_comment, version);
}

}  // namespace velmor::update

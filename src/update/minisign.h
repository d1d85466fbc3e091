#pragma once
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

// minisign signatures over update packages: the legacy form ("Ed", Ed25519 over the bytes) and
// the prehashed one ("ED", Ed25519 over their BLAKE2b-512), the key id, and the global signature
// that covers the trusted comment.
namespace velmor::update {

struct VerifiedSignature {
  std::string trusted_comment;
};

// `public_key` and `signature` are the base64 forms the configuration and the feed carry: each
// decodes to a minisign file (a comment line, then the key or signature lines).
Result<VerifiedSignature, std::string> verify_minisign(std::span<const unsigned char> data,
                                                       std::string_view public_key,
                                                       std::string_view signature);

// With the signed-version rule: the trusted comment's "version:" field must name `version`.
Result<void, std::string> check_signed_version(std::string_view trusted_comment, std::string_view version);

// The whole check as the download and the install run it.
Result<void, std::string> verify_package(std::span<const unsigned char> data, std::string_view public_key,
                                         std::string_view signature, bool require_signed_version,
                                         std::string_view version);

}  // namespace velmor::update

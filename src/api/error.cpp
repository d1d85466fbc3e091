#include "api/error.h"

#include <array>
#include <utility>

namespace velmor::api {
namespace {

constexpr std::array<std::string_view, 19> kNames = {
    "invalid",        "unauthenticated",    "token_expired",  "invalid_grant",     "device_revoked",
    "not_permitted",  "workspace_inactive", "not_found",      "conflict",          "piece_confirmed",
    "meeting_closed", "too_large",          "object_missing", "checksum_mismatch", "app_outdated",
    "rate_limited",   "internal",           "unavailable",    "network",
};

}  // namespace

ApiErrorCode ApiErrorCode::other_code(std::string text) {
  ApiErrorCode code(ApiErrorKind::other);
  code.other_ = std::move(text);
  return code;
}

std::string_view ApiErrorCode::text() const noexcept {
  if (kind_ == ApiErrorKind::other) return other_;
  return kNames[static_cast<std::size_t>(kind_)];
}

ApiErrorCode parse_error_code(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return ApiErrorCode(static_cast<ApiErrorKind>(i));
  }
  return ApiErrorCode::other_code(std::string(text));
}

std::string error_code_name(const ApiErrorCode& code) { return std::string(code.text()); }

std::string ApiError::text() const {
  std::string out = code_text();
  if (status != 0) out += " (" + std::to_string(status) + ")";
  return out;
}

ApiError local_error(std::string code_text, std::string message) {
  return ApiError{std::move(message), ApiErrorCode::other_code(std::move(code_text)), std::nullopt, 0};
}

}  // namespace velmor::api

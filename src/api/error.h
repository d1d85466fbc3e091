#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json/value.h"

namespace velmor::api {

// The reasons a device API call can fail, in their fixed order. `other` holds any code text
// outside the named ones: a server's own code, or one the client makes itself ("bad_answer",
// "bad_request_body", "bad_link", "piece_unreadable", "piece_size_mismatch", "other_account",
// "http_<status>").
enum class ApiErrorKind : std::uint8_t {
  invalid,
  unauthenticated,
  token_expired,
  invalid_grant,
  device_revoked,
  not_permitted,
  workspace_inactive,
  not_found,
  conflict,
  piece_confirmed,
  meeting_closed,
  too_large,
  object_missing,
  checksum_mismatch,
  app_outdated,
  rate_limited,
  internal,
  unavailable,
  network,
  other,
};

// A machine-readable reason: one of the nineteen named codes, or `other` with its text.
// `ApiErrorCode::token_expired` names a code directly; `ApiErrorCode::other_code("bad_link")`
// makes one of the free-text codes.
class ApiErrorCode {
 public:
  using enum ApiErrorKind;

  constexpr ApiErrorCode(ApiErrorKind kind = ApiErrorKind::other) noexcept : kind_(kind) {}  // NOLINT
  // Holds the text verbatim, even when it spells a named code: only parse_error_code reads names.
  static ApiErrorCode other_code(std::string text);

  ApiErrorKind kind() const noexcept { return kind_; }
  bool is_other() const noexcept { return kind_ == ApiErrorKind::other; }
  // The code's text: the fixed snake_case name, or the held text of `other`.
  std::string_view text() const noexcept;

  friend bool operator==(const ApiErrorCode& a, const ApiErrorCode& b) noexcept {
    return a.kind_ == b.kind_ && a.other_ == b.other_;
  }
  friend bool operator==(const ApiErrorCode& a, ApiErrorKind b) noexcept { return a.kind_ == b; }

 private:
  ApiErrorKind kind_;
  std::string other_;
};

// Exact, case-sensitive: anything but the nineteen names, the empty text included, is `other`.
ApiErrorCode parse_error_code(std::string_view text);
std::string error_code_name(const ApiErrorCode& code);

// A failed device API call.
struct ApiError {
  // Human-readable: the server's message, or one the client made.
  std::string message;
  ApiErrorCode code;
  // The server's `details` value, any JSON; absent when the server sent none or null.
  std::optional<formats::Value> details;
  // The answer's HTTP status; 0 when no answer arrived or the failure arose in the program.
  std::uint16_t status = 0;

  std::string code_text() const { return error_code_name(code); }
  // The text kept for a failed attempt: the code's text, then " (<status>)" when there was a status,
  // for example "not_found (404)". Never holds the message, which can carry server text.
  std::string text() const;
};

// An error the program raises itself (status 0, no details), with a free-text code.
ApiError local_error(std::string code_text, std::string message);

}  // namespace velmor::api

#pragma once
#include <string>

#include "api/error.h"
#include "util/result.h"

namespace velmor::api {

// Where the device API client gets its bearer tokens (the session). Calls may block.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  // The current access token, or why there is none (for example nobody is signed in).
  virtual Result<std::string, ApiError> access_token() = 0;
  // The current access token if the signed-in account is `user_id`; otherwise the error
  // "other_account" ("another account is signed in", status 0).
  virtual Result<std::string, ApiError> access_token_for(const std::string& user_id) = 0;
  // Obtains a new access token after the server rejected `rejected_token` as expired.
  virtual Result<void, ApiError> refresh_access_token(const std::string& rejected_token) = 0;
};

}  // namespace velmor::api

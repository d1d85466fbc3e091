#include "api/error.h"

#include <gtest/gtest.h>

namespace velmor::api {
namespace {

TEST(ApiErrorCode, NamesReadAndWriteBothWays) {
  struct Case {
    std::string_view text;
    ApiErrorKind kind;
  };
  for (auto [text, kind] : {Case{"invalid", ApiErrorCode::invalid},
                            {"unauthenticated", ApiErrorCode::unauthenticated},
                            {"token_expired", ApiErrorCode::token_expired},
                            {"workspace_inactive", ApiErrorCode::workspace_inactive},
                            {"piece_confirmed", ApiErrorCode::piece_confirmed},
                            {"checksum_mismatch", ApiErrorCode::checksum_mismatch},
                            {"app_outdated", ApiErrorCode::app_outdated},
                            {"unavailable", ApiErrorCode::unavailable},
                            {"network", ApiErrorCode::network}}) {
    EXPECT_EQ(parse_error_code(text).kind(), kind) << text;
    EXPECT_EQ(error_code_name(kind), text) << text;
  }
}

TEST(ApiErrorCode, AnythingElseIsHeldVerbatim) {
  for (std::string_view text : {"Token_Expired", "", "http_418", "bad_answer", " network"}) {
    auto code = parse_error_code(text);
    EXPECT_TRUE(code.is_other()) << text;
    EXPECT_EQ(error_code_name(code), text);
  }
  EXPECT_EQ(parse_error_code("bad_link"), ApiErrorCode::other_code("bad_link"));
  EXPECT_FALSE(parse_error_code("bad_link") == ApiErrorCode::other_code("bad_answer"));
  EXPECT_EQ(local_error("other_account", "another account is signed in").text(), "other_account");
  EXPECT_EQ((ApiError{"gone", ApiErrorCode::not_found, std::nullopt, 404}).text(), "not_found (404)");
}

}  // namespace
}  // namespace velmor::api

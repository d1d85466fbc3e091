#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/device_api.h"
#include "api/error.h"
#include "api/http.h"
#include "api/server_reach.h"
#include "api/token_source.h"
#include "endpoints/url.h"
#include "util/clock.h"
#include "util/result.h"

// The request core of the device API client: URLs, headers, the bearer token and its single
// retry, and the reading of answers. Every call blocks its thread until the answer or the time
// limit; callers run them off the main thread.
namespace velmor::api::client {

using Query = std::vector<std::pair<std::string, std::string>>;

struct Options {
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds upload_timeout{120'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // A certificate bundle to trust instead of the system's; only tests set it.
  std::string ca_file;
  std::shared_ptr<const Clock> clock;  // the system clock when empty
  // Told after every request to the device API whether the server answered; may be empty.
  std::shared_ptr<ServerReach> reach;
};

// The largest answer body the client takes in; a larger one is a "bad_answer".
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

class ApiClient final : public DeviceApi {
 public:
  // The token source is the session, which owns the client: the client only borrows it.
  static std::shared_ptr<ApiClient> create(endpoints::Url base, std::string_view app_version,
                                           std::weak_ptr<AccessTokenSource> tokens, Options options = {});

  Result<formats::TokenResponse, ApiError> exchange_code(const formats::TokenCodeRequest& request) override;
  Result<formats::TokenResponse, ApiError> refresh_token(
      const formats::TokenRefreshRequest& request) override;
  Result<void, ApiError> revoke() override;
  Result<formats::ServerSettings, ApiError> get_settings() override;
  Result<formats::ServerSettings, ApiError> put_settings(const formats::SettingsUpdate& update) override;
  Result<formats::CreateMeetingResponse, ApiError> create_meeting(
      const formats::CreateMeetingRequest& request) override;
  Result<formats::PieceLink, ApiError> piece_upload_link(const std::string& meeting_id,
                                                         const formats::UploadLinkRequest& request) override;
  Result<void, ApiError> upload_piece(const formats::PieceLink& link, int piece_file) override;
  Result<formats::ConfirmResponse, ApiError> confirm_piece(
      const std::string& meeting_id, const formats::PieceConfirmRequest& request) override;
  Result<formats::FinishResponse, ApiError> finish_meeting(const std::string& meeting_id,
                                                           const formats::FinishRequest& request) override;
  Result<void, ApiError> mark_private(const std::string& meeting_id, bool make_private) override;
  Result<void, ApiError> discard_meeting(const std::string& meeting_id) override;
  Result<formats::RecentResponse, ApiError> recent_meetings(std::uint8_t limit) override;
  Result<formats::DeviceTranscriptAnswer, ApiError> put_transcript(
      const std::string& meeting_id, formats::Track track,
      const formats::DeviceTranscriptRequest& request) override;
  Result<void, ApiError> delete_transcripts(const std::string& meeting_id) override;
  std::optional<std::shared_ptr<DeviceApi>> for_account(const std::string& user_id) override;

  // A client sharing everything with this one, whose requests carry only `user_id`'s token.
  std::shared_ptr<ApiClient> pinned_to(std::string user_id) const;
  const std::optional<std::string>& pinned_account() const { return pinned_; }

  // One request below the API base, with the retry after an expired token; the body of a 2xx
  // answer, or the error. Anonymous requests carry no token and are never retried.
  Result<std::string, ApiError> send(http::Method method, const std::vector<std::string_view>& segments,
                                     const Query& query, std::optional<std::string> body,
                                     bool anonymous) const;

  // One exchange with the device API's headers.
  Result<std::string, ApiError> request_once(http::Method method, const endpoints::Url& url,
                                             const std::optional<std::string>& body,
                                             const std::optional<std::string>& token) const;

  Result<std::string, ApiError> bearer_token() const;

  // The PUT of a piece file to a signed link, with exactly the link's headers; the file open at
  // `piece_file` is sent from its start.
  Result<void, ApiError> upload_to_link(std::string_view url,
                                        const std::map<std::string, std::string>& headers,
                                        int piece_file) const;
  // The same for the file at `path`, never through a link in its own place.
  Result<void, ApiError> upload_to_link(std::string_view url,
                                        const std::map<std::string, std::string>& headers,
                                        const std::filesystem::path& path) const;

  const endpoints::Url& base() const;
  // The x-app-version value, absent when the version text is not a valid header value.
  const std::optional<std::string>& app_version_header() const;

  struct Shared;
  ApiClient(std::shared_ptr<const Shared> shared, std::optional<std::string> pinned);

 private:
  std::shared_ptr<const Shared> shared_;
  std::optional<std::string> pinned_;
};

// The API base with the segments and query appended. A segment that is empty, "." or ".."
// (a meeting id from the server, say) is refused: it would address another resource.
Result<endpoints::Url, ApiError> endpoint_url(const endpoints::Url& base,
                                              const std::vector<std::string_view>& segments,
                                              const Query& query = {});

// An error answer turned into an ApiError: the server's error object, else the status's code.
ApiError parse_error_body(std::uint16_t status, std::string_view body);

// The error of a request that got no usable answer; the text names the failure, never the URL.
ApiError network_error(std::string_view failure);

// The error of a 2xx answer that is not the operation's record.
ApiError bad_answer(std::string_view reader_error);

// The version text trimmed, if it may be sent as a header value.
std::optional<std::string> app_version_value(std::string_view version);

// The `x-device-time` text: UTC with exactly three fractional digits (finer ticks are cut off,
// never rounded up into the next millisecond) and "Z".
std::string device_time_text(UtcTime now);

}  // namespace velmor::api::client

// The sixteen operations of the device API, each one request through the request core.
#include <type_traits>

#include "api/client.h"

namespace velmor::api::client {
namespace {

using http::Method;

template <class T>
Result<std::string, ApiError> body_of(const T& record) {
  auto written = formats::write_compact(record);
  if constexpr (std::is_same_v<decltype(written), std::string>) {
    return written;
  } else {
    if (!written) return tl::unexpected(local_error("bad_request_body", written.error().message));
    return std::move(*written);
  }
}

// Answers that carry secrets (tokens, signed links) are reported without the values found.
template <class T>
constexpr bool kSecretAnswer =
    std::is_same_v<T, formats::TokenResponse> || std::is_same_v<T, formats::PieceLink>;

template <class T>
Result<T, ApiError> answer_as(Result<std::string, ApiError> answer) {
  const auto text = TRY(std::move(answer));
  auto record = formats::read_record<T>(std::string_view(text));
  if (!record)
    return tl::unexpected(bad_answer(kSecretAnswer<T> ? record.error().loggable() : record.error().text()));
  return std::move(*record);
}

Result<void, ApiError> no_answer(Result<std::string, ApiError> answer) {
  TRY(std::move(answer));
  return {};
}

std::string_view track_text(formats::Track track) { return formats::enum_text(track); }

}  // namespace

Result<formats::TokenResponse, ApiError> ApiClient::exchange_code(const formats::TokenCodeRequest& request) {
  auto body = TRY(body_of(request));
  return answer_as<formats::TokenResponse>(send(Method::post, {"token"}, {}, std::move(body), true));
}

Result<formats::TokenResponse, ApiError> ApiClient::refresh_token(
    const formats::TokenRefreshRequest& request) {
  auto body = TRY(body_of(request));
  return answer_as<formats::TokenResponse>(send(Method::post, {"token"}, {}, std::move(body), true));
}

Result<void, ApiError> ApiClient::revoke() {
  return no_answer(send(Method::post, {"revoke"}, {}, std::nullopt, false));
}

Result<formats::ServerSettings, ApiError> ApiClient::get_settings() {
  return answer_as<formats::ServerSettings>(send(Method::get, {"settings"}, {}, std::nullopt, false));
}

Result<formats::ServerSettings, ApiError> ApiClient::put_settings(const formats::SettingsUpdate& update) {
  auto body = TRY(body_of(update));
  return answer_as<formats::ServerSettings>(send(Method::put, {"settings"}, {}, std::move(body), false));
}

Result<formats::CreateMeetingResponse, ApiError> ApiClient::create_meeting(
    const formats::CreateMeetingRequest& request) {
  auto body = TRY(body_of(request));
  return answer_as<formats::CreateMeetingResponse>(
      send(Method::post, {"meetings"}, {}, std::move(body), false));
}

Result<formats::PieceLink, ApiError> ApiClient::piece_upload_link(const std::string& meeting_id,
                                                                  const formats::UploadLinkRequest& request) {
  auto body = TRY(body_of(request));
  return answer_as<formats::PieceLink>(
      send(Method::post, {"meetings", meeting_id, "pieces", "upload-url"}, {}, std::move(body), false));
}

Result<void, ApiError> ApiClient::upload_piece(const formats::PieceLink& link, int piece_file) {
  return upload_to_link(link.url, link.headers, piece_file);
}

Result<formats::ConfirmResponse, ApiError> ApiClient::confirm_piece(
    const std::string& meeting_id, const formats::PieceConfirmRequest& request) {
  auto body = TRY(body_of(request));
  return answer_as<formats::ConfirmResponse>(
      send(Method::post, {"meetings", meeting_id, "pieces", "confirm"}, {}, std::move(body), false));
}

Result<formats::FinishResponse, ApiError> ApiClient::finish_meeting(const std::string& meeting_id,
                                                                    const formats::FinishRequest& request) {
  auto body = TRY(body_of(request));
  return answer_as<formats::FinishResponse>(
      send(Method::post, {"meetings", meeting_id, "finish"}, {}, std::move(body), false));
}

Result<void, ApiError> ApiClient::mark_private(const std::string& meeting_id, bool make_private) {
  if (!make_private) {
    return tl::unexpected(
        ApiError{"a device can only mark a meeting private", ApiErrorCode::invalid, std::nullopt, 400});
  }
  auto body = TRY(body_of(formats::MeetingPrivacy{true}));
  return no_answer(send(Method::patch, {"meetings", meeting_id}, {}, std::move(body), false));
}

Result<void, ApiError> ApiClient::discard_meeting(const std::string& meeting_id) {
  return no_answer(send(Method::post, {"meetings", meeting_id, "discard"}, {}, std::nullopt, false));
}

Result<formats::RecentResponse, ApiError> ApiClient::recent_meetings(std::uint8_t limit) {
  return answer_as<formats::RecentResponse>(
      send(Method::get, {"meetings", "recent"}, {{"limit", std::to_string(limit)}}, std::nullopt, false));
}

Result<formats::DeviceTranscriptAnswer, ApiError> ApiClient::put_transcript(
    const std::string& meeting_id, formats::Track track, const formats::DeviceTranscriptRequest& request) {
  auto body = TRY(body_of(request));
  return answer_as<formats::DeviceTranscriptAnswer>(send(
      Method::put, {"meetings", meeting_id, "transcripts", track_text(track)}, {}, std::move(body), false));
}

Result<void, ApiError> ApiClient::delete_transcripts(const std::string& meeting_id) {
  return no_answer(send(Method::del, {"meetings", meeting_id, "transcripts"}, {}, std::nullopt, false));
}

std::optional<std::shared_ptr<DeviceApi>> ApiClient::for_account(const std::string& user_id) {
  return pinned_to(user_id);
}

}  // namespace velmor::api::client

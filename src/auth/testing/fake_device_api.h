#pragma once
#include <memory>
#include <optional>
#include <string>

#include "api/device_api.h"

namespace velmor::auth::testing {

// A device API whose every operation fails as not expected; tests override what they use.
class UnusedDeviceApi : public api::DeviceApi {
 public:
  static api::ApiError unexpected_call() {
    return api::local_error("unexpected_call", "not used by this test");
  }

  Result<formats::TokenResponse, api::ApiError> exchange_code(const formats::TokenCodeRequest&) override {
    return unexpected(unexpected_call());
  }
  Result<formats::TokenResponse, api::ApiError> refresh_token(const formats::TokenRefreshRequest&) override {
    return unexpected(unexpected_call());
  }
  Result<void, api::ApiError> revoke() override { return unexpected(unexpected_call()); }
  Result<formats::ServerSettings, api::ApiError> get_settings() override {
    return unexpected(unexpected_call());
  }
  Result<formats::ServerSettings, api::ApiError> put_settings(const formats::SettingsUpdate&) override {
    return unexpected(unexpected_call());
  }
  Result<formats::CreateMeetingResponse, api::ApiError> create_meeting(
      const formats::CreateMeetingRequest&) override {
    return unexpected(unexpected_call());
  }
  Result<formats::PieceLink, api::ApiError> piece_upload_link(const std::string&,
                                                              const formats::UploadLinkRequest&) override {
    return unexpected(unexpected_call());
  }
  Result<void, api::ApiError> upload_piece(const formats::PieceLink&, int) override {
    return unexpected(unexpected_call());
  }
  Result<formats::ConfirmResponse, api::ApiError> confirm_piece(
      const std::string&, const formats::PieceConfirmRequest&) override {
    return unexpected(unexpected_call());
  }
  Result<formats::FinishResponse, api::ApiError> finish_meeting(const std::string&,
                                                                const formats::FinishRequest&) override {
    return unexpected(unexpected_call());
  }
  Result<void, api::ApiError> mark_private(const std::string&, bool) override {
    return unexpected(unexpected_call());
  }
  Result<void, api::ApiError> discard_meeting(const std::string&) override {
    return unexpected(unexpected_call());
  }
  Result<formats::RecentResponse, api::ApiError> recent_meetings(std::uint8_t) override {
    return unexpected(unexpected_call());
  }
  Result<formats::DeviceTranscriptAnswer, api::ApiError> put_transcript(
      const std::string&, formats::Track, const formats::DeviceTranscriptRequest&) override {
    return unexpected(unexpected_call());
  }
  Result<void, api::ApiError> delete_transcripts(const std::string&) override {
    return unexpected(unexpected_call());
  }
  std::optional<std::shared_ptr<api::DeviceApi>> for_account(const std::string&) override {
    return std::nullopt;
  }
};

}  // namespace velmor::auth::testing

#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/error.h"
#include "formats/device_api.h"
#include "util/result.h"

namespace velmor::api {

// The device API: the only way the program talks to its server. Every operation blocks its
// calling thread until the answer or the time limit, so callers run them off the main thread.
class DeviceApi {
 public:
  virtual ~DeviceApi() = default;

  virtual Result<formats::TokenResponse, ApiError> exchange_code(
      const formats::TokenCodeRequest& request) = 0;
  virtual Result<formats::TokenResponse, ApiError> refresh_token(
      const formats::TokenRefreshRequest& request) = 0;
  virtual Result<void, ApiError> revoke() = 0;
  virtual Result<formats::ServerSettings, ApiError> get_settings() = 0;
  virtual Result<formats::ServerSettings, ApiError> put_settings(const formats::SettingsUpdate& update) = 0;
  virtual Result<formats::CreateMeetingResponse, ApiError> create_meeting(
      const formats::CreateMeetingRequest& request) = 0;
  virtual Result<formats::PieceLink, ApiError> piece_upload_link(
      const std::string& meeting_id, const formats::UploadLinkRequest& request) = 0;
  // `piece_file`: the piece file as the caller opened and checked it, sent from its start; the
  // caller keeps it.
  virtual Result<void, ApiError> upload_piece(const formats::PieceLink& link, int piece_file) = 0;
  virtual Result<formats::ConfirmResponse, ApiError> confirm_piece(
      const std::string& meeting_id, const formats::PieceConfirmRequest& request) = 0;
  virtual Result<formats::FinishResponse, ApiError> finish_meeting(const std::string& meeting_id,
                                                                   const formats::FinishRequest& request) = 0;
  // Only ever makes a meeting private; asked for false it sends nothing and fails `invalid`.
  virtual Result<void, ApiError> mark_private(const std::string& meeting_id, bool make_private) = 0;
  virtual Result<void, ApiError> discard_meeting(const std::string& meeting_id) = 0;
  virtual Result<formats::RecentResponse, ApiError> recent_meetings(std::uint8_t limit) = 0;
  virtual Result<formats::DeviceTranscriptAnswer, ApiError> put_transcript(
      const std::string& meeting_id, formats::Track track,
      const formats::DeviceTranscriptRequest& request) = 0;
  virtual Result<void, ApiError> delete_transcripts(const std::string& meeting_id) = 0;
  // A copy whose requests carry only this account's token; none means keep using this one.
  virtual std::optional<std::shared_ptr<DeviceApi>> for_account(const std::string& user_id) = 0;
};

}  // namespace velmor::api

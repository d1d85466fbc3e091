#pragma once
// A device API whose transcript answers the test places one by one; every other operation fails.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/device_api.h"

namespace velmor::transcribe::testing {

class FakeDeviceApi final : public api::DeviceApi, public std::enable_shared_from_this<FakeDeviceApi> {
 public:
  using PutAnswer = Result<formats::DeviceTranscriptAnswer, api::ApiError>;
  using DeleteAnswer = Result<void, api::ApiError>;

  static api::ApiError error(api::ApiErrorCode code) {
    return api::ApiError{"scripted", code, std::nullopt, 500};
  }

  Result<formats::DeviceTranscriptAnswer, api::ApiError> put_transcript(
      const std::string& meeting_id, formats::Track track, const formats::DeviceTranscriptRequest&) override {
    std::lock_guard lock(mutex);
    puts.push_back(meeting_id + "/" + (track == formats::Track::mic ? "mic" : "call"));
    if (put_answers.empty()) return formats::DeviceTranscriptAnswer{};
    auto answer = put_answers.front();
    put_answers.pop_front();
    return answer;
  }
  Result<void, api::ApiError> delete_transcripts(const std::string& meeting_id) override {
    std::lock_guard lock(mutex);
    deletes.push_back(meeting_id);
    if (delete_answers.empty()) return {};
    auto answer = delete_answers.front();
    delete_answers.pop_front();
    return answer;
  }
  std::optional<std::shared_ptr<api::DeviceApi>> for_account(const std::string& user_id) override {
    std::lock_guard lock(mutex);
    pinned_to.push_back(user_id);
    if (!pins) return std::nullopt;
    return shared_from_this();
  }

  Result<formats::TokenResponse, api::ApiError> exchange_code(const formats::TokenCodeRequest&) override {
    return unexpected(error(api::ApiErrorCode::internal));
  }
  Result<formats::TokenResponse, api::ApiError> refresh_token(const formats::TokenRefreshRequest&) override {
    return unexpected(error(api::ApiErrorCode::internal));
  }
  Result<void, api::ApiError> revoke() override { return unexpected(error(api::ApiErrorCode::internal)); }
  Result<formats::ServerSettings, api::ApiError> get_settings() override {
    return unexpected(error(api::ApiErrorCode::internal));
  }
  Result<formats::ServerSettings, api::ApiError> put_settings(const formats::SettingsUpdate&) override {
    return unexpected(error(api::ApiErrorCode::internal));
  }
  Result<formats::CreateMeetingResponse, api::ApiError> create_meeting(
      const formats::CreateMeetingRequest&) override {
    return unexpected(error(api::ApiErrorCode::internal));
  }
  Result<formats::PieceLink, api::ApiError> piece_upload_link(const std::string&,
                                                              const formats::UploadLinkRequest&) override {
    return unexpected(error(api::ApiErrorCode::internal));
  }
  Result<void, api::ApiError> upload_piece(const formats::PieceLink&, int) override {
    return unexpected(error(api::ApiErrorCode::internal));
  }
  Result<formats::ConfirmResponse, api::ApiError> confirm_piece(
      const std::string&, const formats::PieceConfirmRequest&) override {
    return unexpected(error(api::ApiErrorCode::internal));
  }
  Result<formats::FinishResponse, api::ApiError> finish_meeting(const std::string&,
                                                                const formats::FinishRequest&) override {
    return unexpected(error(api::ApiErrorCode::internal));
  }
  Result<void, api::ApiError> mark_private(const std::string&, bool) override {
    return unexpected(error(api::ApiErrorCode::internal));
  }
  Result<void, api::ApiError> discard_meeting(const std::string&) override {
    return unexpected(error(api::ApiErrorCode::internal));
  }
  Result<formats::RecentResponse, api::ApiError> recent_meetings(std::uint8_t) override {
    return unexpected(error(api::ApiErrorCode::internal));
  }

  std::mutex mutex;
  bool pins = true;                         // false: for_account answers none
  std::deque<PutAnswer> put_answers;        // then accepted
  std::deque<DeleteAnswer> delete_answers;  // then success
  std::vector<std::string> puts;
  std::vector<std::string> deletes;
  std::vector<std::string> pinned_to;
};

}  // namespace velmor::transcribe::testing

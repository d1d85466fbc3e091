#pragma once
// The request and answer bodies of the device API, and the copies of them the program keeps.
// Each is a record on the JSON core: keys in wire order, compact on the wire, indented where a
// local file holds it.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "formats/enums.h"
#include "formats/facts.h"
#include "formats/json/record.h"
#include "util/clock.h"

namespace velmor::formats {

// ---- account settings ------------------------------------------------------------------------

// One entry of the account's extra meeting apps; a known app switched off for a platform is
// the entry "known:<name>" with `on` false.
struct ExtraApp {
  Platform platform = Platform::windows;
  std::string app_id;
  std::string name;
  bool on = false;
  friend bool operator==(const ExtraApp&, const ExtraApp&) = default;
};

struct ConsentLine {
  std::string en;
  std::string ar;
  friend bool operator==(const ConsentLine&, const ConsentLine&) = default;
};

// The account's settings as the server answers them; also kept whole in prefs.json.
struct ServerSettings {
  RecordMode record_mode = RecordMode::manual;
  std::vector<ExtraApp> extra_apps;
  std::optional<UtcTime> paused_until;
  Language language = Language::en;
  ConsentLine consent_line;
  Wire min_app_version;
  bool private_allowed = true;
  bool device_transcription = false;
  std::vector<Language> expected_languages{Language::ar, Language::en};
  UtcTime server_time{};
  friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
};

// The body of a settings change: only what is to change. `paused_until` has three states: left
// out (the pause is not touched), null (the pause ends), a time.
struct SettingsUpdate {
  std::optional<RecordMode> record_mode;
  std::optional<std::vector<ExtraApp>> extra_apps;
  std::optional<std::optional<UtcTime>> paused_until;
  std::optional<Language> language;
  friend bool operator==(const SettingsUpdate&, const SettingsUpdate&) = default;
};

// ---- meeting creation ------------------------------------------------------------------------

struct CreateMeetingRequest {
  std::string client_meeting_id;
  UtcTime started_at{};
  Trigger trigger = Trigger::manual;
  CallApp app = CallApp::unknown;
  std::optional<Surface> app_surface;
  std::optional<std::string> window_title;
  std::vector<Track> tracks;
  bool private_ = false;
  std::string app_version;
  DeviceOs os;
  friend bool operator==(const CreateMeetingRequest&, const CreateMeetingRequest&) = default;
};

struct CreateMeetingResponse {
  std::string meeting_id;
  MeetingStatus status = MeetingStatus::recording;
  std::uint32_t piece_seconds = 0;
  std::uint64_t max_piece_bytes = 0;
  std::int64_t clock_offset_ms = 0;
  UtcTime server_time{};
  friend bool operator==(const CreateMeetingResponse&, const CreateMeetingResponse&) = default;
};

struct MeetingPrivacy {
  bool private_ = true;
  friend bool operator==(const MeetingPrivacy&, const MeetingPrivacy&) = default;
};

// ---- piece upload ----------------------------------------------------------------------------

struct UploadLinkRequest {
  Track track = Track::mic;
  std::uint32_t n = 0;
  std::uint64_t bytes = 0;
  std::string sha256;  // base64 of the digest, 44 characters
  std::uint64_t start_offset_ms = 0;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const UploadLinkRequest&, const UploadLinkRequest&) = default;
};

// The signed upload link; the journal keeps the same record as text. The url and headers are
// secrets: log a failed read of it with ReadError::loggable(), never with text().
struct PieceLink {
  std::string url;
  Fixed<"PUT"> method;
  std::map<std::string, std::string> headers;  // written in byte order of the names
  std::string key;
  UtcTime expires_at{};
  UtcTime server_time{};
  friend bool operator==(const PieceLink&, const PieceLink&) = default;
};

struct PieceConfirmRequest {
  Track track = Track::mic;
  std::uint32_t n = 0;
  friend bool operator==(const PieceConfirmRequest&, const PieceConfirmRequest&) = default;
};

// Piece numbers per track, in the order the server sent them.
struct PiecesPerTrack {
  std::vector<std::uint32_t> mic;
  std::vector<std::uint32_t> call;
  friend bool operator==(const PiecesPerTrack&, const PiecesPerTrack&) = default;
};

struct ConfirmResponse {
  bool confirmed = false;
  PiecesPerTrack received;
  UtcTime server_time{};
  friend bool operator==(const ConfirmResponse&, const ConfirmResponse&) = default;
};

// ---- meeting finish --------------------------------------------------------------------------

struct PieceCounts {
  std::uint32_t mic = 0;
  std::uint32_t call = 0;
  friend bool operator==(const PieceCounts&, const PieceCounts&) = default;
};

struct FinishMeta {
  CallApp app = CallApp::unknown;
  std::optional<Surface> app_surface;
  std::vector<AppSwitch> app_switches;
  std::optional<std::string> window_title;
  UtcTime started_at{};
  UtcTime ended_at{};
  std::vector<TimeSpan> mute_timeline;
  std::vector<TimeSpan> pauses;
  std::vector<Gap> gaps;
  bool echo_cancelled = false;
  std::string input_device;
  std::string app_version;
  DeviceOs os;
  friend bool operator==(const FinishMeta&, const FinishMeta&) = default;
};

struct FinishRequest {
  UtcTime ended_at{};
  std::optional<bool> transcribe_on_device;  // left out of the text when absent
  PieceCounts pieces;
  FinishMeta meta;
  friend bool operator==(const FinishRequest&, const FinishRequest&) = default;
};

struct FinishResponse {
  MeetingStatus status = MeetingStatus::processing;
  PiecesPerTrack missing;
  UtcTime server_time{};
  friend bool operator==(const FinishResponse&, const FinishResponse&) = default;
};

// ---- sign-in tokens --------------------------------------------------------------------------

// This computer, as the code exchange describes it. This build stands in for the Windows one:
// its platform is "windows", with the real system version text.
struct DeviceInfo {
  std::string name;
  Platform platform = Platform::windows;
  std::string os_version;
  std::string app_version;
  std::string install_id;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct TokenCodeRequest {
  Fixed<"authorization_code"> grant_type;
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;
  DeviceInfo device;
  friend bool operator==(const TokenCodeRequest&, const TokenCodeRequest&) = default;
};

struct TokenRefreshRequest {
  Fixed<"refresh_token"> grant_type;
  std::string refresh_token;
  std::string install_id;
  friend bool operator==(const TokenRefreshRequest&, const TokenRefreshRequest&) = default;
};

struct UserRef {
  std::string id;
  std::string name;
  std::string email;
  Language locale = Language::en;
  friend bool operator==(const UserRef&, const UserRef&) = default;
};

struct WorkspaceRef {
  std::string id;
  std::string name;
  WorkspaceRole role = WorkspaceRole::member;
  friend bool operator==(const WorkspaceRef&, const WorkspaceRef&) = default;
};

// The answer of both grants. It carries the tokens: log a failed read of it with
// ReadError::loggable(), never with text().
struct TokenResponse {
  std::string access_token;
  std::uint32_t expires_in = 0;  // seconds
  std::string refresh_token;
  std::string device_id;
  UserRef user;
  WorkspaceRef workspace;
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// ---- transcripts -----------------------------------------------------------------------------

// One transcript segment; times in seconds from the start of the recording. job.json holds the
// same record.
struct Seg {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<Language> language;
  std::optional<double> avg_logprob;  // not finite: written as null
  bool recovered = false;
  friend bool operator==(const Seg&, const Seg&) = default;
};

struct DeviceEngineFacts {
  Fixed<"device"> kind;
  std::string provider;
  std::string model;
  EngineKind device_kind = EngineKind::windows_cpu;
  friend bool operator==(const DeviceEngineFacts&, const DeviceEngineFacts&) = default;
};

struct TranscriptPiece {
  std::uint32_t n = 0;
  std::uint64_t start_offset_ms = 0;
  std::uint64_t duration_ms = 0;
  std::string sha256;
  friend bool operator==(const TranscriptPiece&, const TranscriptPiece&) = default;
};

struct TranscriptAudio {
  std::uint64_t duration_ms = 0;
  std::vector<TranscriptPiece> pieces;
  friend bool operator==(const TranscriptAudio&, const TranscriptAudio&) = default;
};

// The transcript of one track; also saved as "<track>.body.json" and sent byte for byte.
struct DeviceTranscriptRequest {
  std::uint8_t v = 1;
  Track track = Track::mic;
  Language language = Language::en;
  DeviceEngineFacts engine;
  std::vector<Seg> segments;
  std::vector<std::uint64_t> flagged;  // positions in segments
  std::vector<std::array<double, 2>> loop_windows;
  std::vector<Seg> recovered;
  TranscriptAudio audio;
  friend bool operator==(const DeviceTranscriptRequest&, const DeviceTranscriptRequest&) = default;
};

struct DeviceTranscriptAnswer {
  TranscriptStatus status = TranscriptStatus::accepted;
  std::optional<IgnoreReason> reason;
  UtcTime server_time{};
  friend bool operator==(const DeviceTranscriptAnswer&, const DeviceTranscriptAnswer&) = default;
};

// ---- recent meetings -------------------------------------------------------------------------

struct RecentQueue {
  std::uint32_t ahead = 0;
  bool running = false;
  std::optional<std::uint32_t> eta_sec;
  friend bool operator==(const RecentQueue&, const RecentQueue&) = default;
};

struct SentTo {
  SendKind type = SendKind::email;
  std::string name;
  SendState status = SendState::pending;
  friend bool operator==(const SentTo&, const SentTo&) = default;
};

struct RecentItem {
  std::string id;
  std::string title;
  UtcTime started_at{};
  std::optional<std::uint32_t> duration_min;
  MeetingStatus status = MeetingStatus::processing;
  std::optional<MeetingStep> step;
  std::optional<RecentQueue> queue;
  std::string url;
  std::vector<SentTo> sent_to;
  friend bool operator==(const RecentItem&, const RecentItem&) = default;
};

struct RecentResponse {
  std::vector<RecentItem> items;
  UtcTime server_time{};
  friend bool operator==(const RecentResponse&, const RecentResponse&) = default;
};

// The minimum versions as a value tree {"mac": ..., "windows": ...}, for looking up one platform.
Value wire_tree(const Wire& wire);

template <>
struct RecordOf<ExtraApp> {
  static constexpr auto name = "ExtraApp";
  static constexpr auto keys = Keys{
      required("platform", &ExtraApp::platform),
      required("appId", &ExtraApp::app_id),
      required("name", &ExtraApp::name),
      required("on", &ExtraApp::on),
  };
};

template <>
struct RecordOf<ConsentLine> {
  static constexpr auto name = "ConsentLine";
  static constexpr auto keys = Keys{required("en", &ConsentLine::en), required("ar", &ConsentLine::ar)};
};

template <>
struct RecordOf<ServerSettings> {
  using S = ServerSettings;
  static constexpr auto name = "ServerSettings";
  static constexpr auto keys = Keys{
      required("recordMode", &S::record_mode),
      required("extraApps", &S::extra_apps),
      optional("pausedUntil", &S::paused_until),
      required("language", &S::language),
      required("consentLine", &S::consent_line),
      required("minAppVersion", &S::min_app_version),
      defaulted("privateAllowed", &S::private_allowed),
      defaulted("deviceTranscription", &S::device_transcription),
      defaulted("expectedLanguages", &S::expected_languages),
      required("serverTime", &S::server_time),
  };
};

template <>
struct RecordOf<SettingsUpdate> {
  using U = SettingsUpdate;
  static constexpr auto name = "SettingsUpdate";
  static constexpr auto keys = Keys{
      left_out_when_absent("recordMode", &U::record_mode),
      left_out_when_absent("extraApps", &U::extra_apps),
      left_out_when_absent("pausedUntil", &U::paused_until),
      left_out_when_absent("language", &U::language),
  };
};

template <>
struct RecordOf<CreateMeetingRequest> {
  using R = CreateMeetingRequest;
  static constexpr auto name = "CreateMeetingRequest";
  static constexpr auto keys = Keys{
      required("clientMeetingId", &R::client_meeting_id),
      required("startedAt", &R::started_at),
      required("trigger", &R::trigger),
      required("app", &R::app),
      optional("appSurface", &R::app_surface),
      optional("windowTitle", &R::window_title),
      required("tracks", &R::tracks),
      required("private", &R::private_),
      required("appVersion", &R::app_version),
      required("os", &R::os),
  };
};

template <>
struct RecordOf<CreateMeetingResponse> {
  using R = CreateMeetingResponse;
  static constexpr auto name = "CreateMeetingResponse";
  static constexpr auto keys = Keys{
      required("meetingId", &R::meeting_id),          required("status", &R::status),
      required("pieceSeconds", &R::piece_seconds),    required("maxPieceBytes", &R::max_piece_bytes),
      required("clockOffsetMs", &R::clock_offset_ms), required("serverTime", &R::server_time),
  };
};

template <>
struct RecordOf<MeetingPrivacy> {
  static constexpr auto name = "MeetingPrivacy";
  static constexpr auto keys = Keys{required("private", &MeetingPrivacy::private_)};
};

template <>
struct RecordOf<UploadLinkRequest> {
  using R = UploadLinkRequest;
  static constexpr auto name = "UploadLinkRequest";
  static constexpr auto keys = Keys{
      required("track", &R::track),
      required("n", &R::n),
      required("bytes", &R::bytes),
      required("sha256", &R::sha256),
      required("startOffsetMs", &R::start_offset_ms),
      required("durationMs", &R::duration_ms),
  };
};

template <>
struct RecordOf<PieceLink> {
  using R = PieceLink;
  static constexpr auto name = "PieceLink";
  static constexpr auto keys = Keys{
      required("url", &R::url),
      required("method", &R::method),
      required("headers", &R::headers),
      required("key", &R::key),
      required("expiresAt", &R::expires_at),
      required("serverTime", &R::server_time),
  };
};

template <>
struct RecordOf<PieceConfirmRequest> {
  static constexpr auto name = "PieceConfirmRequest";
  static constexpr auto keys =
      Keys{required("track", &PieceConfirmRequest::track), required("n", &PieceConfirmRequest::n)};
};

template <>
struct RecordOf<PiecesPerTrack> {
  static constexpr auto name = "PiecesPerTrack";
  static constexpr auto keys =
      Keys{required("mic", &PiecesPerTrack::mic), required("call", &PiecesPerTrack::call)};
};

template <>
struct RecordOf<ConfirmResponse> {
  using R = ConfirmResponse;
  static constexpr auto name = "ConfirmResponse";
  static constexpr auto keys = Keys{required("confirmed", &R::confirmed), required("received", &R::received),
                                    required("serverTime", &R::server_time)};
};

template <>
struct RecordOf<PieceCounts> {
  static constexpr auto name = "PieceCounts";
  static constexpr auto keys = Keys{required("mic", &PieceCounts::mic), required("call", &PieceCounts::call)};
};

template <>
struct RecordOf<FinishMeta> {
  using R = FinishMeta;
  static constexpr auto name = "FinishMeta";
  static constexpr auto keys = Keys{
      required("app", &R::app),
      optional("appSurface", &R::app_surface),
      required("appSwitches", &R::app_switches),
      optional("windowTitle", &R::window_title),
      required("startedAt", &R::started_at),
      required("endedAt", &R::ended_at),
      required("muteTimeline", &R::mute_timeline),
      required("pauses", &R::pauses),
      required("gaps", &R::gaps),
      required("echoCancelled", &R::echo_cancelled),
      required("inputDevice", &R::input_device),
      required("appVersion", &R::app_version),
      required("os", &R::os),
  };
};

template <>
struct RecordOf<FinishRequest> {
  using R = FinishRequest;
  static constexpr auto name = "FinishRequest";
  static constexpr auto keys = Keys{
      required("endedAt", &R::ended_at),
      left_out_when_absent("transcribeOnDevice", &R::transcribe_on_device),
      required("pieces", &R::pieces),
      required("meta", &R::meta),
  };
};

template <>
struct RecordOf<FinishResponse> {
  using R = FinishResponse;
  static constexpr auto name = "FinishResponse";
  static constexpr auto keys = Keys{required("status", &R::status), required("missing", &R::missing),
                                    required("serverTime", &R::server_time)};
};

template <>
struct RecordOf<DeviceInfo> {
  using R = DeviceInfo;
  static constexpr auto name = "DeviceInfo";
  static constexpr auto keys = Keys{
      required("name", &R::name),
      required("platform", &R::platform),
      required("osVersion", &R::os_version),
      required("appVersion", &R::app_version),
      required("installId", &R::install_id),
  };
};

template <>
struct RecordOf<TokenCodeRequest> {
  using R = TokenCodeRequest;
  static constexpr auto name = "TokenCodeRequest";
  static constexpr auto keys = Keys{
      required("grant_type", &R::grant_type),
      required("code", &R::code),
      required("code_verifier", &R::code_verifier),
      required("redirect_uri", &R::redirect_uri),
      required("device", &R::device),
  };
};

template <>
struct RecordOf<TokenRefreshRequest> {
  using R = TokenRefreshRequest;
  static constexpr auto name = "TokenRefreshRequest";
  static constexpr auto keys =
      Keys{required("grant_type", &R::grant_type), required("refresh_token", &R::refresh_token),
           required("installId", &R::install_id)};
};

template <>
struct RecordOf<UserRef> {
  static constexpr auto name = "UserRef";
  static constexpr auto keys = Keys{required("id", &UserRef::id), required("name", &UserRef::name),
                                    required("email", &UserRef::email), required("locale", &UserRef::locale)};
};

template <>
struct RecordOf<WorkspaceRef> {
  static constexpr auto name = "WorkspaceRef";
  static constexpr auto keys = Keys{required("id", &WorkspaceRef::id), required("name", &WorkspaceRef::name),
                                    required("role", &WorkspaceRef::role)};
};

template <>
struct RecordOf<TokenResponse> {
  using R = TokenResponse;
  static constexpr auto name = "TokenResponse";
  static constexpr auto keys = Keys{
      required("accessToken", &R::access_token),
      required("expiresIn", &R::expires_in),
      required("refreshToken", &R::refresh_token),
      required("deviceId", &R::device_id),
      required("user", &R::user),
      required("workspace", &R::workspace),
  };
};

template <>
struct RecordOf<Seg> {
  static constexpr auto name = "Seg";
  static constexpr auto keys = Keys{
      required("start", &Seg::start),
      required("end", &Seg::end),
      required("text", &Seg::text),
      optional("language", &Seg::language),
      optional("avgLogprob", &Seg::avg_logprob),
      required("recovered", &Seg::recovered),
  };
};

template <>
struct RecordOf<DeviceEngineFacts> {
  using R = DeviceEngineFacts;
  static constexpr auto name = "DeviceEngineFacts";
  static constexpr auto keys = Keys{required("kind", &R::kind), required("provider", &R::provider),
                                    required("model", &R::model), required("deviceKind", &R::device_kind)};
};

template <>
struct RecordOf<TranscriptPiece> {
  using R = TranscriptPiece;
  static constexpr auto name = "TranscriptPiece";
  static constexpr auto keys = Keys{required("n", &R::n), required("startOffsetMs", &R::start_offset_ms),
                                    required("durationMs", &R::duration_ms), required("sha256", &R::sha256)};
};

template <>
struct RecordOf<TranscriptAudio> {
  static constexpr auto name = "TranscriptAudio";
  static constexpr auto keys = Keys{required("durationMs", &TranscriptAudio::duration_ms),
                                    required("pieces", &TranscriptAudio::pieces)};
};

template <>
struct RecordOf<DeviceTranscriptRequest> {
  using R = DeviceTranscriptRequest;
  static constexpr auto name = "DeviceTranscriptRequest";
  static constexpr auto keys = Keys{
      required("v", &R::v),
      required("track", &R::track),
      required("language", &R::language),
      required("engine", &R::engine),
      required("segments", &R::segments),
      required("flagged", &R::flagged),
      required("loopWindows", &R::loop_windows),
      required("recovered", &R::recovered),
      required("audio", &R::audio),
  };
};

template <>
struct RecordOf<DeviceTranscriptAnswer> {
  using R = DeviceTranscriptAnswer;
  static constexpr auto name = "DeviceTranscriptAnswer";
  static constexpr auto keys = Keys{required("status", &R::status), optional("reason", &R::reason),
                                    required("serverTime", &R::server_time)};
};

template <>
struct RecordOf<RecentQueue> {
  static constexpr auto name = "RecentQueue";
  static constexpr auto keys =
      Keys{required("ahead", &RecentQueue::ahead), required("running", &RecentQueue::running),
           optional("etaSec", &RecentQueue::eta_sec)};
};

template <>
struct RecordOf<SentTo> {
  static constexpr auto name = "SentTo";
  static constexpr auto keys = Keys{required("type", &SentTo::type), required("name", &SentTo::name),
                                    required("status", &SentTo::status)};
};

template <>
struct RecordOf<RecentItem> {
  using R = RecentItem;
  static constexpr auto name = "RecentItem";
  static constexpr auto keys = Keys{
      required("id", &R::id),
      required("title", &R::title),
      required("startedAt", &R::started_at),
      optional("durationMin", &R::duration_min),
      required("status", &R::status),
      optional("step", &R::step),
      optional("queue", &R::queue),
      required("url", &R::url),
      required("sentTo", &R::sent_to),
  };
};

template <>
struct RecordOf<RecentResponse> {
  static constexpr auto name = "RecentResponse";
  static constexpr auto keys =
      Keys{required("items", &RecentResponse::items), required("serverTime", &RecentResponse::server_time)};
};

}  // namespace velmor::formats

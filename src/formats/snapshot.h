#pragma once
// The whole state the front end draws: the payload of the "snapshot" event and the answer of
// get_snapshot. Only written, compact.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "formats/enums.h"
#include "formats/json/record.h"

namespace velmor::formats {

enum class AttentionCode : std::uint8_t {
  call_audio_denied,
  mic_denied,
  first_run_pending,
  accessibility_missing,
  mute_needs_accessibility,
  mute_unreadable,
  signed_out_remote,
  held_for_other_account,
  app_outdated,
  queue_near_cap,
  queue_full,
  workspace_inactive,
  windows_too_old,
  channel_gave_up,
  mic_fallback,
  low_disk,
  recording_failed,
  recorder_down,
  // The run has no upload queue, so nothing records: the journal belongs to a newer version, or
  // it cannot be opened yet (tried again by itself).
  journal_newer,
  journal_unavailable,
  keychain_unreadable,
  settings_unreadable,
  // The device API's last request got no answer (no connection, a time-out, a certificate that
  // is not trusted) or a gateway's "the server is not there".
  server_unreachable,
};
template <>
struct EnumOf<AttentionCode> {
  static constexpr std::string_view names[] = {"call_audio_denied",
                                               "mic_denied",
                                               "first_run_pending",
                                               "accessibility_missing",
                                               "mute_needs_accessibility",
                                               "mute_unreadable",
                                               "signed_out_remote",
                                               "held_for_other_account",
                                               "app_outdated",
                                               "queue_near_cap",
                                               "queue_full",
                                               "workspace_inactive",
                                               "windows_too_old",
                                               "channel_gave_up",
                                               "mic_fallback",
                                               "low_disk",
                                               "recording_failed",
                                               "recorder_down",
                                               "journal_newer",
                                               "journal_unavailable",
                                               "keychain_unreadable",
                                               "settings_unreadable",
                                               "server_unreachable"};
};

// waiting_for_call: the recorded call ended a moment ago; the meeting is held open in case it comes
// back, and is sent once it does not.
enum class RecentStatus : std::uint8_t {
  recording,
  uploading,
  uploading_local,
  processing,
  ready,
  needs_review,
  failed,
  waiting_for_call
};
template <>
struct EnumOf<RecentStatus> {
  static constexpr std::string_view names[] = {"recording",  "uploading",       "uploading_local",
                                               "processing", "ready",           "needs_review",
                                               "failed",     "waiting_for_call"};
};

enum class UpdateState : std::uint8_t {
  up_to_date,
  checking,
  check_failed,
  updates_off,
  downloading,
  ready_after_call,
  installing,
  failed
};
template <>
struct EnumOf<UpdateState> {
  static constexpr std::string_view names[] = {"up_to_date",  "checking",         "check_failed", "updates_off",
                                               "downloading", "ready_after_call", "installing",   "failed"};
};

// The end of a pause of automatic recording. A pause until the user turns recording back on is
// kept as a time in year 9999; such a time, like no time, is written as null.
struct PauseEnd {
  std::optional<UtcTime> time;
  friend bool operator==(const PauseEnd&, const PauseEnd&) = default;
  bool open_ended() const;
};
template <>
struct Codec<PauseEnd> {
  static constexpr bool can_fail = false;
  static void write(Writer& w, const PauseEnd& v);
  static void read(Reader& r, PauseEnd& out);
};

struct AccountView {
  std::string name;
  std::string email;
  std::string workspace_name;
  friend bool operator==(const AccountView&, const AccountView&) = default;
};
template <>
struct RecordOf<AccountView> {
  static constexpr auto name = "AccountView";
  static constexpr auto keys =
      Keys{required("name", &AccountView::name), required("email", &AccountView::email),
           required("workspaceName", &AccountView::workspace_name)};
};

struct SentToView {
  SendKind type = SendKind::email;
  std::string name;
  friend bool operator==(const SentToView&, const SentToView&) = default;
};
template <>
struct RecordOf<SentToView> {
  static constexpr auto name = "SentToView";
  static constexpr auto keys = Keys{required("type", &SentToView::type), required("name", &SentToView::name)};
};

namespace status {
struct SignedOut {
  friend bool operator==(const SignedOut&, const SignedOut&) = default;
};
struct Ready {
  RecordMode record_mode = RecordMode::manual;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct AutoPaused {
  PauseEnd until;
  friend bool operator==(const AutoPaused&, const AutoPaused&) = default;
};
struct Recording {
  std::uint64_t elapsed_sec = 0;
  CallApp app = CallApp::unknown;
  std::string app_label;
  std::optional<std::string> title;
  std::optional<bool> muted;
  bool paused = false;
  bool private_ = false;
  bool badge_visible = false;
  friend bool operator==(const Recording&, const Recording&) = default;
};
struct Sending {
  std::string title;
  std::uint32_t sent = 0;
  std::uint32_t total = 0;
  // The next try waits out a back-off after a failed one: nothing goes up at this moment.
  bool waiting = false;
  // Its pieces waited on this computer through a lost connection, and go up now.
  bool connection_dropped = false;
  // The last try could not read the sign-in from the keyring: the pieces wait for it to unlock.
  bool keychain_unreadable = false;
  friend bool operator==(const Sending&, const Sending&) = default;
};
struct NotesReady {
  std::string meeting_id;
  std::string title;
  std::uint32_t duration_min = 0;
  std::string url;
  bool review = false;
  std::optional<std::vector<SentToView>> sent_to;
  friend bool operator==(const NotesReady&, const NotesReady&) = default;
};
}  // namespace status

using StatusView =
    std::variant<status::SignedOut, status::Ready, status::AutoPaused, status::Recording, status::Sending,
                 status::NotesReady>;

template <>
struct RecordOf<status::SignedOut> {
  static constexpr auto name = "SignedOut";
  static constexpr auto keys = Keys{};
};
template <>
struct RecordOf<status::Ready> {
  static constexpr auto name = "Ready";
  static constexpr auto keys = Keys{required("recordMode", &status::Ready::record_mode)};
};
template <>
struct RecordOf<status::AutoPaused> {
  static constexpr auto name = "AutoPaused";
  static constexpr auto keys = Keys{required("until", &status::AutoPaused::until)};
};
template <>
struct RecordOf<status::Recording> {
  static constexpr auto name = "Recording";
  static constexpr auto keys = Keys{
      required("elapsedSec", &status::Recording::elapsed_sec),
      required("app", &status::Recording::app),
      required("appLabel", &status::Recording::app_label),
      optional("title", &status::Recording::title),
      optional("muted", &status::Recording::muted),
      required("paused", &status::Recording::paused),
      required("private", &status::Recording::private_),
      required("badgeVisible", &status::Recording::badge_visible),
  };
};
template <>
struct RecordOf<status::Sending> {
  static constexpr auto name = "Sending";
  static constexpr auto keys = Keys{required("title", &status::Sending::title),
                                    required("sent", &status::Sending::sent),
                                    required("total", &status::Sending::total),
                                    defaulted("waiting", &status::Sending::waiting),
                                    defaulted("connectionDropped", &status::Sending::connection_dropped),
                                    defaulted("keychainUnreadable", &status::Sending::keychain_unreadable)};
};
template <>
struct RecordOf<status::NotesReady> {
  static constexpr auto name = "NotesReady";
  static constexpr auto keys = Keys{
      required("meetingId", &status::NotesReady::meeting_id),
      required("title", &status::NotesReady::title),
      required("durationMin", &status::NotesReady::duration_min),
      required("url", &status::NotesReady::url),
      required("review", &status::NotesReady::review),
      optional("sentTo", &status::NotesReady::sent_to),
  };
};
template <>
struct RecordOf<StatusView> {
  static constexpr auto name = "StatusView";
  static constexpr auto tag = "kind";
  static constexpr auto forms =
      Forms{form<status::SignedOut>("signed_out"),   form<status::Ready>("ready"),
            form<status::AutoPaused>("auto_paused"), form<status::Recording>("recording"),
            form<status::Sending>("sending"),        form<status::NotesReady>("notes_ready")};
};

struct AttentionDetail {
  std::optional<std::string> other_account;
  std::vector<Track> gave_up;
  friend bool operator==(const AttentionDetail&, const AttentionDetail&) = default;
};
template <>
struct RecordOf<AttentionDetail> {
  static constexpr auto name = "AttentionDetail";
  static constexpr auto keys = Keys{optional("otherAccount", &AttentionDetail::other_account),
                                    required("gaveUp", &AttentionDetail::gave_up)};
};

struct AutoPausedView {
  PauseEnd until;
  friend bool operator==(const AutoPausedView&, const AutoPausedView&) = default;
};
template <>
struct RecordOf<AutoPausedView> {
  static constexpr auto name = "AutoPaused";
  static constexpr auto keys = Keys{required("until", &AutoPausedView::until)};
};

struct CallDetected {
  CallApp app = CallApp::unknown;
  std::string app_label;
  friend bool operator==(const CallDetected&, const CallDetected&) = default;
};
template <>
struct RecordOf<CallDetected> {
  static constexpr auto name = "CallDetected";
  static constexpr auto keys =
      Keys{required("app", &CallDetected::app), required("appLabel", &CallDetected::app_label)};
};

struct AskView {
  CallApp app = CallApp::unknown;
  std::string app_label;
  std::optional<std::string> title;
  friend bool operator==(const AskView&, const AskView&) = default;
};
template <>
struct RecordOf<AskView> {
  static constexpr auto name = "AskView";
  static constexpr auto keys = Keys{required("app", &AskView::app), required("appLabel", &AskView::app_label),
                                    optional("title", &AskView::title)};
};

struct RecentView {
  std::string id;
  std::string title;
  RecentStatus status = RecentStatus::uploading_local;
  std::optional<std::string> url;
  std::optional<std::uint32_t> waiting_ahead;
  friend bool operator==(const RecentView&, const RecentView&) = default;
};
template <>
struct RecordOf<RecentView> {
  static constexpr auto name = "RecentView";
  static constexpr auto keys = Keys{
      required("id", &RecentView::id),
      required("title", &RecentView::title),
      required("status", &RecentView::status),
      optional("url", &RecentView::url),
      left_out_when_absent("waitingAhead", &RecentView::waiting_ahead),
  };
};

struct QueueView {
  std::uint64_t pieces = 0;
  std::uint64_t bytes = 0;
  std::uint64_t meetings = 0;
  std::uint64_t retryable_held = 0;
  // Rows the upload worker leaves alone (a meeting with work left, or a piece not yet on the
  // server), whatever the reason, and the reason of the first of them, the meeting's before a
  // piece's (a stored hold value, such as "too_large" or "file_missing").
  std::uint64_t held = 0;
  std::optional<std::string> held_reason;
  friend bool operator==(const QueueView&, const QueueView&) = default;
};
template <>
struct RecordOf<QueueView> {
  static constexpr auto name = "QueueView";
  static constexpr auto keys =
      Keys{required("pieces", &QueueView::pieces),     required("bytes", &QueueView::bytes),
           required("meetings", &QueueView::meetings), required("retryableHeld", &QueueView::retryable_held),
           defaulted("held", &QueueView::held),        optional("heldReason", &QueueView::held_reason)};
};

struct UpdateView {
  UpdateState state = UpdateState::up_to_date;
  std::optional<std::string> version;
  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};
template <>
struct RecordOf<UpdateView> {
  static constexpr auto name = "UpdateView";
  static constexpr auto keys =
      Keys{required("state", &UpdateView::state), optional("version", &UpdateView::version)};
};

struct Snapshot {
  Platform platform = Platform::windows;
  Language locale = Language::en;
  std::string app_version;
  bool private_allowed = false;
  std::optional<std::string> consent_line;
  std::optional<AccountView> account;
  StatusView status = status::SignedOut{};
  std::vector<AttentionCode> attention;
  AttentionDetail attention_detail;
  // Why Record now would be ignored at this moment (one of the attention codes), or nothing when
  // it would start a recording.
  std::optional<AttentionCode> record_blocked;
  std::optional<AutoPausedView> auto_paused;
  std::optional<CallDetected> call_detected;
  std::optional<AskView> ask;
  std::vector<RecentView> recent;
  QueueView queue;
  UpdateView update;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
template <>
struct RecordOf<Snapshot> {
  static constexpr auto name = "Snapshot";
  static constexpr auto keys = Keys{
      required("platform", &Snapshot::platform),
      required("locale", &Snapshot::locale),
      required("appVersion", &Snapshot::app_version),
      required("privateAllowed", &Snapshot::private_allowed),
      optional("consentLine", &Snapshot::consent_line),
      optional("account", &Snapshot::account),
      required("status", &Snapshot::status),
      required("attention", &Snapshot::attention),
      required("attentionDetail", &Snapshot::attention_detail),
      optional("recordBlocked", &Snapshot::record_blocked),
      optional("autoPaused", &Snapshot::auto_paused),
      optional("callDetected", &Snapshot::call_detected),
      optional("ask", &Snapshot::ask),
      required("recent", &Snapshot::recent),
      required("queue", &Snapshot::queue),
      required("update", &Snapshot::update),
  };
};

// The compact text of the "snapshot" event and of get_snapshot's answer.
std::string write_snapshot_json(const Snapshot& snapshot);

}  // namespace velmor::formats

#pragma once
// The closed value sets of the program's records, each with its one text form per value. The
// enumerators run from 0 in declaration order (EnumOf indexes its names by them); the texts
// travel, never the numbers. Reading and writing them inside records is the JSON core's.
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/json/record.h"

namespace velmor::formats {

enum class Track : std::uint8_t { mic, call };
enum class CallApp : std::uint8_t { teams, zoom, webex, meet, slack, other, in_person, unknown };
enum class Surface : std::uint8_t { desktop, browser };
enum class Trigger : std::uint8_t { auto_, asked, manual, in_person };
enum class RecordMode : std::uint8_t { auto_, ask, manual };
enum class Language : std::uint8_t { ar, en };
enum class JobState : std::uint8_t { collecting, queued, withdrawn };
enum class TrackStatus : std::uint8_t { pending, done, sent, refused };
enum class GapWhy : std::uint8_t { sleep, crash, app_switch };
enum class Choice : std::uint8_t { server, device };
enum class EngineKind : std::uint8_t { mac_metal, windows_cpu };
enum class IgnoreReason : std::uint8_t { late, merged, turned_off };
enum class TranscriptStatus : std::uint8_t { accepted, ignored };
enum class MeetingStatus : std::uint8_t { recording, uploading, processing, ready, needs_review, failed };
enum class MeetingStep : std::uint8_t { received, prepare, transcribe, speakers, clean, notes, deliver };
enum class SendKind : std::uint8_t { qzd, email, webhook };
enum class SendState : std::uint8_t { pending, waiting_review, sending, sent, filed, failed, skipped };
enum class Platform : std::uint8_t { mac, windows };
enum class OsKind : std::uint8_t { macos, windows };
enum class WorkspaceRole : std::uint8_t { owner, admin, member };
enum class ModelServes : std::uint8_t { arabic_and_english, english };
enum class ModelFormat : std::uint8_t {
  whisper_cpp,
  whisperkit,
  faster_whisper,
  pytorch,
  transformers,
  core_ml
};
// The engine family that runs a model, why a found model cannot be used, and where a model's
// check stands; only the processing view carries them.
enum class ModelProvider : std::uint8_t { whisper_cpp, whisperkit, fluidaudio };
enum class ModelCheck : std::uint8_t { owed, running, passed };
enum class RefusalReason : std::uint8_t {
  too_small,
  older_version,
  live_only,
  format,
  unsupported,
  turbo,
  not_official,
  incomplete,
  check_failed,
  too_slow,
  could_not_run,
  unreadable
};

// Only written (no record reads them).
enum class PermissionState : std::uint8_t { granted, denied, not_determined, unknown };
enum class TrackTestOutcome : std::uint8_t { working, silent, zeros_from_start, no_buffers };

// Compared by hand with their texts where commands take them (unknown texts get their own
// answers there); Appearance is also kept in prefs.json.
enum class Appearance : std::uint8_t { system, light, dark };
enum class PermissionKind : std::uint8_t { microphone, system_audio, accessibility };

template <>
struct EnumOf<Track> {
  static constexpr std::string_view names[] = {"mic", "call"};
};
template <>
struct EnumOf<CallApp> {
  static constexpr std::string_view names[] = {"teams", "zoom",  "webex",     "meet",
                                               "slack", "other", "in_person", "unknown"};
};
template <>
struct EnumOf<Surface> {
  static constexpr std::string_view names[] = {"desktop", "browser"};
};
template <>
struct EnumOf<Trigger> {
  static constexpr std::string_view names[] = {"auto", "asked", "manual", "in_person"};
};
template <>
struct EnumOf<RecordMode> {
  static constexpr std::string_view names[] = {"auto", "ask", "manual"};
};
template <>
struct EnumOf<Language> {
  static constexpr std::string_view names[] = {"ar", "en"};
};
template <>
struct EnumOf<JobState> {
  static constexpr std::string_view names[] = {"collecting", "queued", "withdrawn"};
};
template <>
struct EnumOf<TrackStatus> {
  static constexpr std::string_view names[] = {"pending", "done", "sent", "refused"};
};
template <>
struct EnumOf<GapWhy> {
  static constexpr std::string_view names[] = {"sleep", "crash", "app_switch"};
};
template <>
struct EnumOf<Choice> {
  static constexpr std::string_view names[] = {"server", "device"};
};
template <>
struct EnumOf<EngineKind> {
  static constexpr std::string_view names[] = {"mac_metal", "windows_cpu"};
};
template <>
struct EnumOf<IgnoreReason> {
  static constexpr std::string_view names[] = {"late", "merged", "turned_off"};
};
template <>
struct EnumOf<TranscriptStatus> {
  static constexpr std::string_view names[] = {"accepted", "ignored"};
};
template <>
struct EnumOf<MeetingStatus> {
  static constexpr std::string_view names[] = {"recording", "uploading",    "processing",
                                               "ready",     "needs_review", "failed"};
};
template <>
struct EnumOf<MeetingStep> {
  static constexpr std::string_view names[] = {"received", "prepare", "transcribe", "speakers",
                                               "clean",    "notes",   "deliver"};
};
template <>
struct EnumOf<SendKind> {
  static constexpr std::string_view names[] = {"qzd", "email", "webhook"};
};
template <>
struct EnumOf<SendState> {
  static constexpr std::string_view names[] = {"pending", "waiting_review", "sending", "sent",
                                               "filed",   "failed",         "skipped"};
};
template <>
struct EnumOf<Platform> {
  static constexpr std::string_view names[] = {"mac", "windows"};
};
template <>
struct EnumOf<OsKind> {
  static constexpr std::string_view names[] = {"macos", "windows"};
};
template <>
struct EnumOf<WorkspaceRole> {
  static constexpr std::string_view names[] = {"owner", "admin", "member"};
};
template <>
struct EnumOf<ModelServes> {
  static constexpr std::string_view names[] = {"arabic_and_english", "english"};
};
template <>
struct EnumOf<ModelFormat> {
  static constexpr std::string_view names[] = {"whisper_cpp", "whisperkit",   "faster_whisper",
                                               "pytorch",     "transformers", "core_ml"};
};
template <>
struct EnumOf<ModelProvider> {
  static constexpr std::string_view names[] = {"whisper_cpp", "whisperkit", "fluidaudio"};
};
template <>
struct EnumOf<ModelCheck> {
  static constexpr std::string_view names[] = {"owed", "running", "passed"};
};
template <>
struct EnumOf<RefusalReason> {
  static constexpr std::string_view names[] = {
      "too_small",    "older_version", "live_only",    "format",   "unsupported",   "turbo",
      "not_official", "incomplete",    "check_failed", "too_slow", "could_not_run", "unreadable"};
};
template <>
struct EnumOf<PermissionState> {
  static constexpr std::string_view names[] = {"granted", "denied", "not_determined", "unknown"};
};
template <>
struct EnumOf<TrackTestOutcome> {
  static constexpr std::string_view names[] = {"working", "silent", "zeros_from_start", "no_buffers"};
};
template <>
struct EnumOf<Appearance> {
  static constexpr std::string_view names[] = {"system", "light", "dark"};
};
template <>
struct EnumOf<PermissionKind> {
  static constexpr std::string_view names[] = {"microphone", "system_audio", "accessibility"};
};

// The interface language as the front end gets it: "ar" when the interface is Arabic, "en"
// for everything else.
inline std::string_view ui_language_text(bool arabic) { return arabic ? "ar" : "en"; }

// The lowest program version the account accepts, per platform. Read from the object
// {"mac", "windows"} or from one version text for both; always written as the object.
struct Wire {
  std::string mac;
  std::string windows;
  friend bool operator==(const Wire&, const Wire&) = default;
};

Wire wire_for_both(std::string version);

template <>
struct RecordOf<Wire> {
  static constexpr auto name = "Wire";
  static constexpr auto keys = Keys{required("mac", &Wire::mac), required("windows", &Wire::windows)};
  static constexpr auto untagged = Shapes{shape(&wire_for_both)};
};

}  // namespace velmor::formats

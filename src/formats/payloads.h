#pragma once
// The small records of events and command answers, written compact; and Stamp, the server time
// read from every successful device API answer.
#include <optional>
#include <string>
#include <string_view>

#include "formats/enums.h"
#include "formats/json/record.h"

namespace velmor::formats {

struct WindowVisibility {
  std::string label;
  bool visible = false;
};
template <>
struct RecordOf<WindowVisibility> {
  static constexpr auto name = "WindowVisibility";
  static constexpr auto keys =
      Keys{required("label", &WindowVisibility::label), required("visible", &WindowVisibility::visible)};
};

struct AppearanceEvent {
  Appearance appearance = Appearance::system;
};
template <>
struct RecordOf<AppearanceEvent> {
  static constexpr auto name = "AppearanceEvent";
  static constexpr auto keys = Keys{required("appearance", &AppearanceEvent::appearance)};
};

enum class SignInNoticeKind : std::uint8_t { browser_opened, wrong_state };
template <>
struct EnumOf<SignInNoticeKind> {
  static constexpr std::string_view names[] = {"browser_opened", "wrong_state"};
};

struct SignInNotice {
  SignInNoticeKind kind = SignInNoticeKind::browser_opened;
};
template <>
struct RecordOf<SignInNotice> {
  static constexpr auto name = "SignInNotice";
  static constexpr auto keys = Keys{required("kind", &SignInNotice::kind)};
};

struct PermissionStateView {
  PermissionKind permission = PermissionKind::microphone;
  PermissionState state = PermissionState::unknown;
};
template <>
struct RecordOf<PermissionStateView> {
  static constexpr auto name = "PermissionStateView";
  static constexpr auto keys = Keys{required("permission", &PermissionStateView::permission),
                                    required("state", &PermissionStateView::state)};
};

struct TrackLevels {
  float mic = 0;
  float call = 0;
};
template <>
struct RecordOf<TrackLevels> {
  static constexpr auto name = "TrackLevels";
  static constexpr auto keys = Keys{required("mic", &TrackLevels::mic), required("call", &TrackLevels::call)};
};

struct FirstRunTestResult {
  TrackTestOutcome mic = TrackTestOutcome::no_buffers;
  TrackTestOutcome call = TrackTestOutcome::no_buffers;
};
template <>
struct RecordOf<FirstRunTestResult> {
  static constexpr auto name = "FirstRunTestResult";
  static constexpr auto keys =
      Keys{required("mic", &FirstRunTestResult::mic), required("call", &FirstRunTestResult::call)};
};

// Read only: the server's clock when it answered.
struct Stamp {
  std::optional<UtcTime> server_time;
};
template <>
struct RecordOf<Stamp> {
  static constexpr auto name = "Stamp";
  static constexpr auto keys = Keys{optional("serverTime", &Stamp::server_time)};
};

// The server time of an answer body, when it has a readable one; anything else gives nothing.
std::optional<UtcTime> read_server_time(std::string_view body);

}  // namespace velmor::formats

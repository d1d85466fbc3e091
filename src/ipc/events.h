#pragma once
#include <string>
#include <string_view>

#include "formats/enums.h"
#include "formats/json/record.h"
#include "formats/payloads.h"
#include "platform/webview.h"
#include "util/result.h"

// The events that carry the native state to the front end. Each payload is written compact;
// a window that is not listening when an event goes out never sees it.
namespace velmor::ipc {

inline constexpr std::string_view kSnapshotEvent = "snapshot";
inline constexpr std::string_view kWindowVisibilityEvent = "window-visibility";
inline constexpr std::string_view kAppearanceEvent = "appearance";
inline constexpr std::string_view kSignInNoticeEvent = "sign-in-notice";
inline constexpr std::string_view kFirstRunLevelsEvent = "first-run-levels";
inline constexpr std::string_view kProcessingEvent = "processing";
// "processing" goes to this window only.
inline constexpr std::string_view kProcessingWindow = "settings";

// Any record to every window; the error of a payload that cannot be written or delivered.
template <class T>
Result<void, std::string> emit_record(platform::Desktop& desktop, std::string_view event, const T& payload) {
  if constexpr (formats::write_can_fail<T>) {
    auto json = formats::write_compact(payload);
    if (!json) return unexpected(json.error().message);
    return desktop.emit(event, std::move(*json));
  } else {
    return desktop.emit(event, formats::write_compact(payload));
  }
}

// The snapshot sender logs a failure of its own event; the senders below drop theirs.
template <class Snapshot>
Result<void, std::string> emit_snapshot(platform::Desktop& desktop, const Snapshot& snapshot) {
  return emit_record(desktop, kSnapshotEvent, snapshot);
}
Result<void, std::string> emit_appearance(platform::Desktop& desktop, formats::Appearance appearance);
void emit_window_visibility(platform::Desktop& desktop, std::string_view label, bool visible);
void emit_sign_in_notice(platform::Desktop& desktop, formats::SignInNoticeKind kind);
// A level that is not a finite number arrives as null.
void emit_first_run_levels(platform::Desktop& desktop, float mic, float call);
// The processing view, already written, to the settings window alone (shown or hidden).
void emit_processing(platform::Desktop& desktop, std::string processing_view_json);

}  // namespace velmor::ipc

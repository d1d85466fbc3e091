#include "ipc/events.h"

namespace velmor::ipc {

Result<void, std::string> emit_appearance(platform::Desktop& desktop, formats::Appearance appearance) {
  return emit_record(desktop, kAppearanceEvent, formats::AppearanceEvent{appearance});
}

void emit_window_visibility(platform::Desktop& desktop, std::string_view label, bool visible) {
  (void)emit_record(desktop, kWindowVisibilityEvent, formats::WindowVisibility{std::string(label), visible});
}

void emit_sign_in_notice(platform::Desktop& desktop, formats::SignInNoticeKind kind) {
  (void)emit_record(desktop, kSignInNoticeEvent, formats::SignInNotice{kind});
}

void emit_first_run_levels(platform::Desktop& desktop, float mic, float call) {
  (void)emit_record(desktop, kFirstRunLevelsEvent, formats::TrackLevels{mic, call});
}

void emit_processing(platform::Desktop& desktop, std::string processing_view_json) {
  (void)desktop.emit_to(kProcessingWindow, kProcessingEvent, std::move(processing_view_json));
}

}  // namespace velmor::ipc

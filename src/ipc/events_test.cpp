#include "ipc/events.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/fake/fake_desktop.h"

namespace velmor::ipc {
namespace {

using platform::fake::EmittedEvent;

TEST(Events, GoToEveryWindowExceptProcessing) {
  platform::fake::FakeDesktop desktop({});
  emit_window_visibility(desktop, "settings", true);
  ASSERT_TRUE(emit_appearance(desktop, formats::Appearance::dark));
  emit_sign_in_notice(desktop, formats::SignInNoticeKind::wrong_state);
  emit_first_run_levels(desktop, 0.25F, std::numeric_limits<float>::quiet_NaN());
  emit_processing(desktop, R"({"x":1})");
  EXPECT_EQ(desktop.events(), (std::vector<EmittedEvent>{
                                  {"", "window-visibility", R"({"label":"settings","visible":true})"},
                                  {"", "appearance", R"({"appearance":"dark"})"},
                                  {"", "sign-in-notice", R"({"kind":"wrong_state"})"},
                                  {"", "first-run-levels", R"({"mic":0.25,"call":null})"},
                                  {"settings", "processing", R"({"x":1})"},
                              }));
}

}  // namespace
}  // namespace velmor::ipc

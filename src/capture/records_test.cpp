#include "capture/records.h"

#include <gtest/gtest.h>

namespace velmor::capture {
namespace {

TEST(CaptureError, Texts) {
  struct Case {
    CaptureError error;
    const char* want;
  };
  const Case cases[] = {
      {CaptureError::no_microphone(), "no microphone found"},
      {CaptureError::not_connected("alsa_input.usb-1"), "microphone alsa_input.usb-1 is not connected"},
      {CaptureError::not_supported("windows_too_old"), "not supported here: windows_too_old"},
      {CaptureError::start_failed("busy"), "capture did not start: busy"},
      {CaptureError::no_answer("the microphone"), "the microphone did not answer in time"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.want);
}

TEST(Track, Names) {
  EXPECT_EQ(track_name(Track::mic), "mic");
  EXPECT_EQ(track_name(Track::call), "call");
}

}  // namespace
}  // namespace velmor::capture

#pragma once
#include <cstdlib>
#include <filesystem>

#include "transcribe/engine.h"

// The stand-in helper program that the Core ML tests start in place of the real helper.
namespace velmor::transcribe::testing {

inline const std::filesystem::path kStandIn = VELMOR_TEST_SPEECH;
inline const StopCheck kGoOn = [] { return false; };

// Sets the stand-in's misbehaviour for the helpers this test starts.
struct Mode {
  explicit Mode(const char* mode) { ::setenv("VELMOR_TEST_SPEECH_MODE", mode, 1); }
  ~Mode() { ::unsetenv("VELMOR_TEST_SPEECH_MODE"); }
  Mode(const Mode&) = delete;
  Mode& operator=(const Mode&) = delete;
};

}  // namespace velmor::transcribe::testing

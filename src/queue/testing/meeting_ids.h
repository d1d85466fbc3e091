#pragma once
#include <string>

namespace velmor::queue::testing {

// The n-th fixed meeting id of a test or benchmark, "00000000-0000-4000-8000-00000000000n": a
// lower-case UUID like the ones the recording side makes, so it passes the meeting-id check and
// still reads as a small number in a failure message.
inline std::string meeting_id(unsigned n) {
  const std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(digits.size() < 12 ? 12 - digits.size() : 0, '0') + digits;
}

}  // namespace velmor::queue::testing

#include "capture/records.h"

namespace velmor::capture {

std::string_view track_name(Track track) { return formats::enum_text(track); }

std::string CaptureError::text() const {
  switch (kind_) {
    case Kind::NoMicrophone:
      return "no microphone found";
    case Kind::NotConnected:
      return "microphone " + detail_ + " is not connected";
    case Kind::NotSupported:
      return "not supported here: " + detail_;
    case Kind::StartFailed:
      return "capture did not start: " + detail_;
    case Kind::NoAnswer:
      return detail_ + " did not answer in time";
  }
  return detail_;
}

}  // namespace velmor::capture

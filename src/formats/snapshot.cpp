#include "formats/snapshot.h"

namespace velmor::formats {

bool PauseEnd::open_ended() const {
  if (!time) return true;
  // 9999-01-01T00:00:00Z
  constexpr auto kYear9999 = std::chrono::sys_days{std::chrono::year{9999} / 1 / 1};
  return *time >= UtcTime(kYear9999);
}

void Codec<PauseEnd>::write(Writer& w, const PauseEnd& v) {
  if (v.open_ended()) {
    w.null();
  } else {
    w.time(*v.time);
  }
}

void Codec<PauseEnd>::read(Reader& r, PauseEnd& out) { Codec<std::optional<UtcTime>>::read(r, out.time); }

std::string write_snapshot_json(const Snapshot& snapshot) { return write_compact(snapshot); }

}  // namespace velmor::formats

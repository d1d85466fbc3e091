#include "formats/facts.h"

#include <sys/utsname.h>

#include <cctype>

namespace velmor::formats {
namespace {

// The kernel's release without its distribution suffix, at most major, minor and build.
std::string system_version() {
  utsname info{};
  if (::uname(&info) != 0) return {};
  const std::string_view release(info.release);
  std::string version;
  std::size_t i = 0;
  for (int numbers = 0; numbers < 3; ++numbers) {
    std::size_t j = i;
    while (j < release.size() && std::isdigit(static_cast<unsigned char>(release[j]))) ++j;
    if (j == i) break;
    if (!version.empty()) version += '.';
    version.append(release.substr(i, j - i));
    if (j >= release.size() || release[j] != '.') break;
    i = j + 1;
  }
  return version;
}

}  // namespace

const DeviceOs& running_os() {
  static const DeviceOs os = [] {
    std::string version = system_version();
    return DeviceOs{OsKind::windows, version.empty() ? "unknown" : version};
  }();
  return os;
}

std::string write_recording_facts_json(const RecordingFacts& facts) { return write_compact(facts); }

std::string write_recording_facts_pretty(const RecordingFacts& facts) { return write_pretty(facts); }

Result<RecordingFacts, ReadError> read_recording_facts(std::string_view bytes) {
  return read_record<RecordingFacts>(bytes);
}

}  // namespace velmor::formats

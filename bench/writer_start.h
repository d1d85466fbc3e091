#pragma once
// What the benches that feed the program's piece writer themselves share: a scratch folder of their
// own and the writer started there as a recording of both tracks starts it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "capture/records.h"
#include "pieces/writer.h"

namespace velmor::bench {

inline constexpr capture::Track kWriterTracks[] = {capture::Track::mic, capture::Track::call};
// The capture clock's reading at the recording's start; every chunk is stamped from it.
inline constexpr std::uint64_t kWriterOrigin = 5'000'000;

// An empty folder under the temporary directory, named for `name` and this process, so that two
// runs side by side never share one.
inline std::filesystem::path scratch_folder(const std::string& name) {
  const auto folder = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// The writer of a meeting in `folder`/meeting with the program's settings; nothing, with the reason
// on standard error, when it does not start.
inline std::optional<pieces::writer::PieceWriter> start_writer(const std::filesystem::path& folder) {
  auto writer = pieces::writer::PieceWriter::create(folder / "meeting", kWriterTracks, kWriterOrigin, {}, 0);
  if (!writer) {
    std::fprintf(stderr, "the writer did not start: %s\n", writer.error().text().c_str());
    return std::nullopt;
  }
  return std::move(*writer);
}

}  // namespace velmor::bench

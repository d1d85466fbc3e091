#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "pieces/error.h"
#include "util/result.h"

// Pieces that a crash left open are cut back to their last intact page and closed; pieces too damaged
// to keep become 20 ms of silence; files that are not our pieces are never touched.
namespace velmor::pieces::recover {

struct RepairedPiece {
  std::string sha256;  // of the file as it now stands
  std::uint64_t bytes = 0;
  std::uint64_t duration_ms = 0;

  bool operator==(const RepairedPiece&) const = default;
};

// The file is not an Ogg stream of a piece.
struct LeftAlone {
  bool operator==(const LeftAlone&) const = default;
};

using ScanOutcome = std::variant<RepairedPiece, LeftAlone>;

Result<ScanOutcome, WriterError> scan(const std::filesystem::path& path);
// Replaces an existing file's content with a silent piece of `serial`.
Result<RepairedPiece, WriterError> rewrite_silent(const std::filesystem::path& path, std::uint32_t serial);
// Creates a silent piece where no file exists yet; an existing file is left as it was.
Result<RepairedPiece, WriterError> create_silent(const std::filesystem::path& path);

}  // namespace velmor::pieces::recover

#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "capture/records.h"

namespace velmor::pieces {

// One finished piece file, ready for the upload queue.
struct ClosedPiece {
  capture::Track track = capture::Track::mic;
  std::uint32_t n = 0;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::string sha256;  // standard base64 with padding, 44 characters
  std::uint64_t start_offset_ms = 0;
  std::uint64_t duration_ms = 0;

  bool operator==(const ClosedPiece&) const = default;
};

// The error of piece files and of the piece writer. Copies keep the kind and text of an I/O error,
// so the sticky error of a writer can be handed out again and again.
class WriterError {
 public:
  enum class Kind : std::uint8_t { Io, Opus, Resampler, UnsupportedRate, NoTrack, Failed };

  // `what` is the system's text for the failure.
  static WriterError io(std::error_code code, std::string what);
  static WriterError io_errno(int error_number);
  static WriterError opus(std::string what) { return WriterError(Kind::Opus, std::move(what)); }
  static WriterError resampler(std::string what) { return WriterError(Kind::Resampler, std::move(what)); }
  static WriterError unsupported_rate(std::uint32_t rate);
  static WriterError no_track() { return WriterError(Kind::NoTrack, {}); }
  // `cause`: the I/O error that made the writer fail, when there was one.
  static WriterError failed(std::string message, std::vector<ClosedPiece> pieces, std::error_code cause = {});

  Kind kind() const { return kind_; }
  const std::error_code& io_code() const { return code_; }
  // The disk (or the user's quota on it) is full: writing can work again once there is room.
  bool no_space() const;
  std::uint32_t rate() const { return rate_; }
  // The pieces a failed writer could still save (Failed only).
  const std::vector<ClosedPiece>& pieces() const { return pieces_; }
  std::vector<ClosedPiece> take_pieces() { return std::move(pieces_); }

  std::string text() const;

 private:
  WriterError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::error_code code_;
  std::uint32_t rate_ = 0;
  std::vector<ClosedPiece> pieces_;
};

}  // namespace velmor::pieces

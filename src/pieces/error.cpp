#include "pieces/error.h"

#include <cerrno>
#include <cstring>

namespace velmor::pieces {

WriterError WriterError::io(std::error_code code, std::string what) {
  WriterError error(Kind::Io, std::move(what));
  error.code_ = code;
  return error;
}

WriterError WriterError::io_errno(int error_number) {
  const std::error_code code(error_number, std::generic_category());
  return io(code, code.message());
}

WriterError WriterError::unsupported_rate(std::uint32_t rate) {
  WriterError error(Kind::UnsupportedRate, {});
  error.rate_ = rate;
  return error;
}

WriterError WriterError::failed(std::string message, std::vector<ClosedPiece> pieces, std::error_code cause) {
  WriterError error(Kind::Failed, std::move(message));
  error.pieces_ = std::move(pieces);
  error.code_ = cause;
  return error;
}

bool WriterError::no_space() const {
  if (code_.category() != std::generic_category() && code_.category() != std::system_category()) return false;
  return code_.value() == ENOSPC || code_.value() == EDQUOT;
}

namespace {

// Appending, rather than operator+ on a literal, keeps GCC 12's -Wrestrict false positive away.
std::string joined(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {},
                   std::string_view e = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size() + e.size());
  out.append(a).append(b).append(c).append(d).append(e);
  return out;
}

}  // namespace

std::string WriterError::text() const {
  switch (kind_) {
    case Kind::Io:
      return joined("piece file: ", detail_);
    case Kind::Opus:
      return joined("opus: ", detail_);
    case Kind::Resampler:
      return joined("resampler: ", detail_);
    case Kind::UnsupportedRate:
      return joined("unsupported sample rate ", std::to_string(rate_));
    case Kind::NoTrack:
      return "no track to write";
    case Kind::Failed:
      return joined("the writer failed (", detail_, "); ", std::to_string(pieces_.size()),
                    " piece(s) were closed");
  }
  return detail_;
}

}  // namespace velmor::pieces

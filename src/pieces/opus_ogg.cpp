#include "pieces/opus_ogg.h"

#include <fcntl.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/atomic_file.h"
#include "util/sha256.h"

namespace velmor::pieces::opus_ogg {
namespace {

constexpr std::string_view kVendor = "Velmor";
constexpr std::string_view kComment = "ENCODER=velmor-desktop/0.1.0";

void put_le(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void ensure_sodium() {
  // sodium_init is safe to call from any thread and more than once.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

std::string base64(const unsigned char* digest, std::size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), digest, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

WriterError opus_error(std::string_view call, int code) {
  return WriterError::opus(std::string(call) + ": " + opus_strerror(code));
}

struct EncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
using EncoderPtr = std::unique_ptr<OpusEncoder, EncoderDeleter>;

Result<EncoderPtr, WriterError> create_encoder() {
  int error = OPUS_OK;
  EncoderPtr encoder(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error));
  if (error != OPUS_OK || !encoder) return unexpected(opus_error("opus_encoder_create", error));
  return encoder;
}

// The next finished page of the stream, ended where the packets handed in asked for it: libogg's
// plain flush also cuts a page at 4 KiB of body, which would split the one-second pages that readers
// count on. A page still ends early where its segment table is full.
int next_page(ogg_stream_state& state, ogg_page& page) {
  return ogg_stream_flush_fill(&state, &page, std::numeric_limits<int>::max());
}

// The page state of one logical stream, for the in-memory silent piece.
struct MemoryStream {
  ogg_stream_state state{};
  std::string bytes;
  explicit MemoryStream(std::uint32_t serial) { ogg_stream_init(&state, static_cast<int>(serial)); }
  ~MemoryStream() { ogg_stream_clear(&state); }

  void packet(std::span<const unsigned char> data, std::int64_t granule, std::int64_t number, bool first,
              bool last) {
    ogg_packet packet{};
    packet.packet = const_cast<unsigned char*>(data.data());
    packet.bytes = static_cast<long>(data.size());
    packet.b_o_s = first ? 1 : 0;
    packet.e_o_s = last ? 1 : 0;
    packet.granulepos = granule;
    packet.packetno = number;
    ogg_stream_packetin(&state, &packet);
  }
  void end_page() {
    ogg_page page;
    while (next_page(state, page) != 0) {
      bytes.append(reinterpret_cast<const char*>(page.header), static_cast<std::size_t>(page.header_len));
      bytes.append(reinterpret_cast<const char*>(page.body), static_cast<std::size_t>(page.body_len));
    }
  }
};

}  // namespace

std::uint32_t piece_serial(capture::Track track, std::uint32_t n) {
  const std::uint32_t code = track == capture::Track::mic ? 0u : 1u;
  return (code + 2u * n) ^ kSerialBase;
}

std::array<unsigned char, 19> opus_head(std::uint16_t pre_skip) {
  std::array<unsigned char, 19> head{};
  std::memcpy(head.data(), "OpusHead", 8);
  head[8] = 1;
  head[9] = 1;
  put_le(&head[10], pre_skip, 2);
  put_le(&head[12], 48000, 4);
  put_le(&head[16], 0, 2);
  head[18] = 0;
  return head;
}

std::array<unsigned char, 54> opus_tags() {
  std::array<unsigned char, 54> tags{};
  std::memcpy(tags.data(), "OpusTags", 8);
  put_le(&tags[8], kVendor.size(), 4);
  std::memcpy(&tags[12], kVendor.data(), kVendor.size());
  put_le(&tags[18], 1, 4);
  put_le(&tags[22], kComment.size(), 4);
  std::memcpy(&tags[26], kComment.data(), kComment.size());
  return tags;
}

std::string sha256_base64(std::span<const unsigned char> bytes) {
  ensure_sodium();
  Sha256 sha;
  sha.update(bytes);
  const Sha256Digest digest = sha.finish();
  return base64(digest.data(), digest.size());
}

std::string sha256_base64(std::string_view bytes) {
  return sha256_base64(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// ---- the hashing buffered writer

struct HashingWriter::State {
  Sha256 sha;
};

HashingWriter::HashingWriter(int fd) : fd_(fd), sha_(std::make_unique<State>()) { ensure_sodium(); }

HashingWriter::~HashingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, WriterError> HashingWriter::write_through(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(WriterError::io_errno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, WriterError> HashingWriter::hashing_write(std::span<const unsigned char> bytes) {
  if (fd_ < 0) return unexpected(WriterError::io_errno(EBADF));
  sha_->sha.update(bytes);
  count_ += bytes.size();
  if (used_ + bytes.size() <= buffer_.size()) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  TRY(flush());
  if (bytes.size() >= buffer_.size()) return write_through(bytes.data(), bytes.size());
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

Result<void, WriterError> HashingWriter::flush() {
  if (used_ == 0) return {};
  const std::size_t size = used_;
  used_ = 0;  // a failed write is not retried: the error is sticky above us
  return write_through(buffer_.data(), size);
}

Result<void, WriterError> HashingWriter::sync() {
  if (::fsync(fd_) != 0) return unexpected(WriterError::io_errno(errno));
  return {};
}

Result<void, WriterError> HashingWriter::close() {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return unexpected(WriterError::io_errno(errno));
  return {};
}

std::string HashingWriter::finish_digest() {
  const Sha256Digest digest = sha_->sha.finish();
  return base64(digest.data(), digest.size());
}

// ---- the piece file

struct PieceFile::Stream {
  ogg_stream_state state{};
};

PieceFile::PieceFile(int fd, std::uint32_t serial)
    : out_(fd), stream_(std::make_unique<Stream>()), serial_(serial) {
  ogg_stream_init(&stream_->state, static_cast<int>(serial));
}

PieceFile::~PieceFile() {
  ogg_stream_clear(&stream_->state);
  if (encoder_) opus_encoder_destroy(encoder_);
}

std::optional<std::size_t> PieceFile::held_packet_length() const {
  if (!held_) return std::nullopt;
  return held_->size();
}

Result<void, WriterError> PieceFile::write_pages() {
  ogg_page page;
  while (next_page(stream_->state, page) != 0) {
    auto head = out_.hashing_write({page.header, static_cast<std::size_t>(page.header_len)});
    if (!head) return head;
    auto body = out_.hashing_write({page.body, static_cast<std::size_t>(page.body_len)});
    if (!body) return body;
  }
  return {};
}

Result<void, WriterError> PieceFile::packet_in(std::span<const unsigned char> data, std::int64_t granule,
                                               bool end_page, bool end_stream) {
  ogg_packet packet{};
  packet.packet = const_cast<unsigned char*>(data.data());
  packet.bytes = static_cast<long>(data.size());
  packet.b_o_s = packet_no_ == 0 ? 1 : 0;
  packet.e_o_s = end_stream ? 1 : 0;
  packet.granulepos = granule;
  packet.packetno = packet_no_++;
  if (ogg_stream_packetin(&stream_->state, &packet) != 0) return unexpected(WriterError::io_errno(ENOMEM));
  if (!end_page) return {};
  return write_pages();
}

Result<void, WriterError> PieceFile::add_samples(std::span<const float> samples) {
  samples_ += samples.size();
  while (!samples.empty()) {
    const std::size_t k = std::min(samples.size(), kFrameSamples - frame_used_);
    std::copy_n(samples.data(), k, frame_.data() + frame_used_);
    frame_used_ += k;
    samples = samples.subspan(k);
    if (frame_used_ == kFrameSamples) {
      TRY(encode_frame(*this));
    }
  }
  return {};
}

Result<std::unique_ptr<PieceFile>, WriterError> open_piece(const std::filesystem::path& path,
                                                           std::uint32_t serial, std::int32_t bit_rate) {
  if (auto made = create_private_dirs(path.parent_path()); !made) {
    return unexpected(WriterError::io(std::make_error_code(std::errc::io_error), made.error()));
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return unexpected(WriterError::io_errno(errno));
  return open_piece(std::move(fd), serial, bit_rate);
}

Result<std::unique_ptr<PieceFile>, WriterError> open_piece(UniqueFd file, std::uint32_t serial,
                                                           std::int32_t bit_rate) {
  if (!file) return unexpected(WriterError::io_errno(EBADF));
  std::unique_ptr<PieceFile> piece(new PieceFile(file.release(), serial));

  auto encoder = TRY(create_encoder());
  piece->encoder_ = encoder.release();
  OpusEncoder* e = piece->encoder_;
  struct Setting {
    const char* name;
    int code;
  };
  // Applied in this order; the first one that fails is named in the error.
  const Setting settings[] = {
      {"OPUS_SET_BITRATE", opus_encoder_ctl(e, OPUS_SET_BITRATE(bit_rate))},
      {"OPUS_SET_VBR", opus_encoder_ctl(e, OPUS_SET_VBR(1))},
      {"OPUS_SET_DTX", opus_encoder_ctl(e, OPUS_SET_DTX(0))},
      {"OPUS_SET_VBR_CONSTRAINT", opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(kConstrainedVbr ? 1 : 0))},
      {"OPUS_SET_SIGNAL", opus_encoder_ctl(e, OPUS_SET_SIGNAL(kVoiceSignal ? OPUS_SIGNAL_VOICE : OPUS_AUTO))},
      {"OPUS_SET_COMPLEXITY", opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(kComplexity))},
  };
  for (const auto& setting : settings) {
    if (setting.code != OPUS_OK) return unexpected(opus_error(setting.name, setting.code));
  }
  opus_int32 lookahead = 0;
  if (const int code = opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(&lookahead)); code != OPUS_OK) {
    return unexpected(opus_error("OPUS_GET_LOOKAHEAD", code));
  }
  piece->pre_skip_ = lookahead < 0 ? 0 : static_cast<std::uint32_t>(lookahead);

  const auto head = opus_head(static_cast<std::uint16_t>(std::min<std::uint32_t>(piece->pre_skip_, 0xFFFF)));
  const auto tags = opus_tags();
  TRY(piece->packet_in(head, 0, true, false));
  TRY(piece->packet_in(tags, 0, true, false));
  TRY(piece->out_.flush());
  return piece;
}

Result<void, WriterError> encode_frame(PieceFile& piece) {
  // A NaN compares unequal to 0, so a frame holding one is not silent.
  bool silent = true;
  const float* frame = piece.frame_.data();
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    if (frame[i] != 0.0f) {
      silent = false;
      break;
    }
  }
  piece.frame_used_ = 0;
  if (silent && piece.silent_run_ > 2 && piece.silence_cache_) {
    return write_packet(piece, *piece.silence_cache_);
  }
  std::vector<unsigned char> packet(kMaxPacketBytes);
  const opus_int32 size =
      opus_encode_float(piece.encoder_, piece.frame_.data(), static_cast<int>(kFrameSamples), packet.data(),
                        static_cast<opus_int32>(kMaxPacketBytes));
  if (size < 0) return unexpected(opus_error("opus_encode_float", size));
  packet.resize(static_cast<std::size_t>(size));
  if (silent) {
    const std::uint32_t before = piece.silent_run_;
    if (piece.silent_run_ != UINT32_MAX) ++piece.silent_run_;
    if (before >= 2) piece.silence_cache_ = packet;
  } else {
    piece.silent_run_ = 0;
    piece.silence_cache_.reset();
  }
  return write_packet(piece, std::move(packet));
}

Result<void, WriterError> write_packet(PieceFile& piece, std::vector<unsigned char> packet) {
  std::optional<std::vector<unsigned char>> previous = std::move(piece.held_);
  piece.held_ = std::move(packet);
  if (!previous) return {};
  piece.packets_ += 1;
  piece.pending_page_bytes_ += previous->size() + 2;
  const bool ends_page = piece.packets_ % kPacketsPerPage == 0;
  const auto granule = static_cast<std::int64_t>(piece.packets_ * kFrameSamples);
  TRY(piece.packet_in(*previous, granule, ends_page, false));
  if (!ends_page) return {};
  TRY(piece.out_.flush());
  piece.pending_page_bytes_ = 0;
  if (++piece.pages_since_sync_ >= kPagesPerSync) {
    piece.pages_since_sync_ = 0;
    TRY(piece.out_.sync());
  }
  return {};
}

Result<FinishedPiece, WriterError> finish_piece(std::unique_ptr<PieceFile> owned) {
  PieceFile& piece = *owned;
  if (piece.frame_used_ > 0) {
    std::fill(piece.frame_.begin() + static_cast<std::ptrdiff_t>(piece.frame_used_), piece.frame_.end(),
              0.0f);
    piece.frame_used_ = kFrameSamples;
    TRY(encode_frame(piece));
  }
  const std::uint64_t end = piece.samples_ + piece.pre_skip_;
  const std::uint64_t wanted = std::max<std::uint64_t>(1, (end + kFrameSamples - 1) / kFrameSamples);
  while (piece.packets_ + (piece.held_ ? 1 : 0) < wanted) {
    piece.frame_.fill(0.0f);
    piece.frame_used_ = kFrameSamples;
    TRY(encode_frame(piece));
  }
  std::vector<unsigned char> last = std::move(*piece.held_);
  piece.held_.reset();
  piece.packets_ += 1;
  TRY(piece.packet_in(last, static_cast<std::int64_t>(end), true, true));
  TRY(piece.out_.flush());
  TRY(piece.out_.sync());
  TRY(piece.out_.close());
  return FinishedPiece{piece.out_.finish_digest(), piece.out_.count(), piece.samples_};
}

Result<std::string, WriterError> write_silent_piece(std::uint32_t serial) {
  auto encoder = TRY(create_encoder());
  OpusEncoder* e = encoder.get();
  if (const int code = opus_encoder_ctl(e, OPUS_SET_BITRATE(28000)); code != OPUS_OK) {
    return unexpected(opus_error("OPUS_SET_BITRATE", code));
  }
  if (const int code = opus_encoder_ctl(e, OPUS_SET_DTX(0)); code != OPUS_OK) {
    return unexpected(opus_error("OPUS_SET_DTX", code));
  }
  opus_int32 lookahead = 0;
  if (const int code = opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(&lookahead)); code != OPUS_OK) {
    return unexpected(opus_error("OPUS_GET_LOOKAHEAD", code));
  }
  const std::uint32_t pre_skip = lookahead < 0 ? 0 : static_cast<std::uint32_t>(lookahead);

  const std::array<float, kFrameSamples> zeros{};
  std::vector<unsigned char> packets[2];
  for (auto& packet : packets) {
    packet.resize(kMaxPacketBytes);
    const opus_int32 size = opus_encode_float(e, zeros.data(), static_cast<int>(kFrameSamples), packet.data(),
                                              static_cast<opus_int32>(kMaxPacketBytes));
    if (size < 0) return unexpected(opus_error("opus_encode_float", size));
    packet.resize(static_cast<std::size_t>(size));
  }

  MemoryStream stream(serial);
  stream.packet(opus_head(static_cast<std::uint16_t>(std::min<std::uint32_t>(pre_skip, 0xFFFF))), 0, 0, true,
                false);
  stream.end_page();
  stream.packet(opus_tags(), 0, 1, false, false);
  stream.end_page();
  stream.packet(packets[0], 960, 2, false, false);
  stream.packet(packets[1], static_cast<std::int64_t>(pre_skip) + 960, 3, false, true);
  stream.end_page();
  return std::move(stream.bytes);
}

}  // namespace velmor::pieces::opus_ogg

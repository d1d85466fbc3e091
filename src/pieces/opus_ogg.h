#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/records.h"
#include "pieces/error.h"
#include "util/atomic_file.h"
#include "util/result.h"

struct OpusEncoder;

// One piece file: a complete Ogg Opus stream, mono, 48 kHz, written as the audio arrives.
namespace velmor::pieces::opus_ogg {

// The big-endian bytes of "VELM": the serial of mic piece 0, and of silent pieces without a serial.
inline constexpr std::uint32_t kSerialBase = 0x56454C4Du;
inline constexpr std::size_t kFrameSamples = 960;  // 20 ms
inline constexpr std::size_t kMaxPacketBytes = 1500;
inline constexpr std::uint64_t kPacketsPerPage = 50;  // a full page holds 1 s
inline constexpr std::uint64_t kPagesPerSync = 5;
// The encoder's settings besides the bit rate: constrained VBR for speech, no DTX.
inline constexpr int kComplexity = 6;
inline constexpr bool kConstrainedVbr = true;
inline constexpr bool kVoiceSignal = true;

// Labels each piece's stream: (track code + 2 * n) XOR "VELM", wrapping.
std::uint32_t piece_serial(capture::Track track, std::uint32_t n);

std::array<unsigned char, 19> opus_head(std::uint16_t pre_skip);
std::array<unsigned char, 54> opus_tags();

// SHA-256 as standard base64 with padding (44 characters): the checksum of a piece everywhere.
std::string sha256_base64(std::span<const unsigned char> bytes);
std::string sha256_base64(std::string_view bytes);

struct FinishedPiece {
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t samples = 0;
};

// The new file behind an 8192-byte buffer; every byte the buffer accepts also goes into a running
// SHA-256 and a byte count, so a finished piece never has to be read back to hash it.
class HashingWriter {
 public:
  explicit HashingWriter(int fd);
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;
  ~HashingWriter();

  Result<void, WriterError> hashing_write(std::span<const unsigned char> bytes);
  Result<void, WriterError> flush();
  Result<void, WriterError> sync();
  Result<void, WriterError> close();
  std::uint64_t count() const { return count_; }
  std::string finish_digest();

 private:
  struct State;
  Result<void, WriterError> write_through(const unsigned char* data, std::size_t size);

  int fd_;
  std::array<unsigned char, 8192> buffer_{};
  std::size_t used_ = 0;
  std::uint64_t count_ = 0;
  std::unique_ptr<State> sha_;
};

class PieceFile {
 public:
  PieceFile(const PieceFile&) = delete;
  PieceFile& operator=(const PieceFile&) = delete;
  ~PieceFile();

  // Adds samples to the piece, encoding a frame each time one fills up.
  Result<void, WriterError> add_samples(std::span<const float> samples);

  // What the piece writer's size rule looks at.
  std::uint64_t bytes_written() const { return out_.count(); }
  std::uint64_t pending_page_bytes() const { return pending_page_bytes_; }
  std::optional<std::size_t> held_packet_length() const;

  std::uint64_t samples() const { return samples_; }
  std::uint64_t packets() const { return packets_; }
  std::uint32_t pre_skip() const { return pre_skip_; }
  std::uint32_t serial() const { return serial_; }

 private:
  friend Result<std::unique_ptr<PieceFile>, WriterError> open_piece(UniqueFd, std::uint32_t, std::int32_t);
  friend Result<void, WriterError> encode_frame(PieceFile&);
  friend Result<void, WriterError> write_packet(PieceFile&, std::vector<unsigned char>);
  friend Result<FinishedPiece, WriterError> finish_piece(std::unique_ptr<PieceFile>);

  PieceFile(int fd, std::uint32_t serial);
  Result<void, WriterError> packet_in(std::span<const unsigned char> packet, std::int64_t granule,
                                      bool end_page, bool end_stream);
  Result<void, WriterError> write_pages();

  struct Stream;
  HashingWriter out_;
  std::unique_ptr<Stream> stream_;
  OpusEncoder* encoder_ = nullptr;
  std::array<float, kFrameSamples> frame_{};
  std::size_t frame_used_ = 0;
  std::optional<std::vector<unsigned char>> held_;
  std::optional<std::vector<unsigned char>> silence_cache_;
  std::uint64_t packets_ = 0;
  std::uint64_t samples_ = 0;
  std::uint64_t pending_page_bytes_ = 0;
  std::uint64_t pages_since_sync_ = 0;
  std::int64_t packet_no_ = 0;
  std::uint32_t pre_skip_ = 0;
  std::uint32_t serial_ = 0;
  std::uint32_t silent_run_ = 0;
};

// Creates the file (never over an existing one) and writes the two header pages.
Result<std::unique_ptr<PieceFile>, WriterError> open_piece(const std::filesystem::path& path,
                                                           std::uint32_t serial, std::int32_t bit_rate);
// The same for a new, empty file that the caller created and opened for writing.
Result<std::unique_ptr<PieceFile>, WriterError> open_piece(UniqueFd file, std::uint32_t serial,
                                                           std::int32_t bit_rate);
// Encodes the full frame (960 samples) and empties it.
Result<void, WriterError> encode_frame(PieceFile& piece);
// Holds `packet` back and writes the one held before it.
Result<void, WriterError> write_packet(PieceFile& piece, std::vector<unsigned char> packet);
// Pads, ends the stream at exactly samples + pre-skip, syncs and closes. The encoder goes either way.
Result<FinishedPiece, WriterError> finish_piece(std::unique_ptr<PieceFile> piece);

// A 20 ms silent piece built in memory; the repair writes it in place of a piece too damaged to keep.
Result<std::string, WriterError> write_silent_piece(std::uint32_t serial);

}  // namespace velmor::pieces::opus_ogg

#include "pieces/recover.h"

#include <fcntl.h>
#include <ogg/ogg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "pieces/ogg_pages.h"
#include "pieces/opus_ogg.h"
#include "util/atomic_file.h"

namespace velmor::pieces::recover {
namespace {

struct Page {
  std::size_t start = 0;
  std::size_t end = 0;
  std::int64_t granule = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  Result<void, WriterError> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return unexpected(WriterError::io_errno(errno));
    return {};
  }

 private:
  int fd_;
};

Result<void, WriterError> write_at(int fd, const unsigned char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(WriterError::io_errno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

Result<void, WriterError> sync_and_close(Fd& fd) {
  if (::fsync(fd.get()) != 0) return unexpected(WriterError::io_errno(errno));
  return fd.close();
}

std::uint64_t read_le(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The intact pages from offset 0, each starting where the one before ended.
std::vector<Page> intact_pages(ogg::PageReader& reader) {
  std::vector<Page> pages;
  for (;;) {
    auto next = reader.next();
    // Bytes skipped (no page here, or a bad CRC) or a page cut short end the intact run.
    if (!next || !std::holds_alternative<ogg::Page>(*next)) break;
    const auto& page = std::get<ogg::Page>(*next);
    if (page.version != 0) break;  // an unknown stream structure version
    pages.push_back({page.start, page.end, page.granule});
  }
  return pages;
}

RepairedPiece describe(std::span<const unsigned char> bytes, std::uint64_t duration_ms) {
  return {opus_ogg::sha256_base64(bytes), bytes.size(), duration_ms};
}

// A silent piece of `serial` written whole into the file that `flags` open (an existing one emptied,
// or a new one), flushed to the disk before it counts.
Result<RepairedPiece, WriterError> write_silent(const std::filesystem::path& path, std::uint32_t serial,
                                                int flags) {
  auto silent = TRY(opus_ogg::write_silent_piece(serial));
  const int raw = ::open(path.c_str(), flags, 0600);
  if (raw < 0) return unexpected(WriterError::io_errno(errno));
  Fd fd(raw);
  const auto* bytes = reinterpret_cast<const unsigned char*>(silent.data());
  TRY(write_at(fd.get(), bytes, silent.size(), 0));
  TRY(sync_and_close(fd));
  return describe({bytes, silent.size()}, 20);
}

}  // namespace

Result<ScanOutcome, WriterError> scan(const std::filesystem::path& path) {
  ogg::PageReader reader;
  if (auto opened = reader.open(path); !opened)
    return unexpected(WriterError::io_errno(opened.error().value()));
  if (auto loaded = reader.load_whole(); !loaded)
    return unexpected(WriterError::io_errno(loaded.error().value()));
  const std::span<unsigned char> data = reader.loaded();
  const std::vector<Page> pages = intact_pages(reader);

  if (pages.empty()) {
    static constexpr char kMagic[] = "OggS";
    if (data.size() > 3) {
      if (std::memcmp(data.data(), kMagic, 4) == 0) return rewrite_silent(path, opus_ogg::kSerialBase);
      return LeftAlone{};
    }
    // An empty file, or one that ends within the first magic bytes: the header page never got out.
    if (std::memcmp(data.data(), kMagic, data.size()) == 0)
      return rewrite_silent(path, opus_ogg::kSerialBase);
    return LeftAlone{};
  }

  const unsigned char* first = data.data() + pages[0].start;
  const std::size_t first_header = 27u + first[26];
  const std::size_t first_body = pages[0].end - pages[0].start - first_header;
  if (first_body < 12 || std::memcmp(first + first_header, "OpusHead", 8) != 0) return LeftAlone{};
  const auto pre_skip = static_cast<std::int64_t>(read_le(first + first_header + 10, 2));
  const auto serial = static_cast<std::uint32_t>(read_le(first + 14, 4));

  if (pages.size() < 3) return rewrite_silent(path, serial);

  // The last intact audio page on which a packet ends.
  const Page* keep = nullptr;
  for (std::size_t i = pages.size(); i-- > 2;) {
    if (pages[i].granule >= 0) {
      keep = &pages[i];
      break;
    }
  }
  if (!keep) return rewrite_silent(path, serial);

  unsigned char* page = data.data() + keep->start;
  const std::uint64_t duration_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(keep->granule - pre_skip, 0)) / 48;
  const bool ends_stream = (page[5] & 0x04) != 0;
  if (ends_stream && keep->end == data.size()) return describe(data, duration_ms);

  if (!ends_stream) {
    page[5] |= 0x04;
    ogg_page og{};
    og.header = page;
    og.header_len = static_cast<long>(27u + page[26]);
    og.body = page + og.header_len;
    og.body_len = static_cast<long>(keep->end - keep->start) - og.header_len;
    ogg_page_checksum_set(&og);
  }
  const int raw = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return unexpected(WriterError::io_errno(errno));
  Fd fd(raw);
  TRY(write_at(fd.get(), page, keep->end - keep->start, static_cast<off_t>(keep->start)));
  if (::ftruncate(fd.get(), static_cast<off_t>(keep->end)) != 0)
    return unexpected(WriterError::io_errno(errno));
  TRY(sync_and_close(fd));
  return describe(data.first(keep->end), duration_ms);
}

Result<RepairedPiece, WriterError> rewrite_silent(const std::filesystem::path& path, std::uint32_t serial) {
  return write_silent(path, serial, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
}

Result<RepairedPiece, WriterError> create_silent(const std::filesystem::path& path) {
  if (auto made = create_private_dirs(path.parent_path()); !made) {
    return unexpected(WriterError::io(std::make_error_code(std::errc::io_error), made.error()));
  }
  return write_silent(path, opus_ogg::kSerialBase, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace velmor::pieces::recover

#include "pieces/ogg_pages.h"

#include <fcntl.h>
#include <ogg/ogg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmor::pieces::ogg {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::uint64_t read_le(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

}  // namespace

struct PageReader::State {
  ogg_sync_state sync{};
  int fd = -1;
  std::size_t step = 8192;
  bool at_eof = false;
  std::size_t offset = 0;  // file offset of the next unread page
  unsigned char* whole = nullptr;
  std::size_t whole_size = 0;

  State() { ogg_sync_init(&sync); }
  ~State() {
    ogg_sync_clear(&sync);
    if (fd >= 0) ::close(fd);
  }

  // Reads up to `want` bytes into the sync buffer; answers how many.
  Result<std::size_t, std::error_code> fill(std::size_t want) {
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(want));
    if (!buffer) return tl::unexpected(std::make_error_code(std::errc::not_enough_memory));
    std::size_t size = 0;
    while (size < want) {
      const ssize_t n = ::read(fd, buffer + size, want - size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(last_error());
      }
      if (n == 0) {
        at_eof = true;
        break;
      }
      size += static_cast<std::size_t>(n);
    }
    ogg_sync_wrote(&sync, static_cast<long>(size));
    return size;
  }
};

PageReader::PageReader(std::size_t step) : state_(std::make_unique<State>()) {
  state_->step = step == 0 ? 1 : step;
}
PageReader::PageReader(PageReader&&) noexcept = default;
PageReader& PageReader::operator=(PageReader&&) noexcept = default;
PageReader::~PageReader() = default;

Result<void, std::error_code> PageReader::open(const std::filesystem::path& path, bool follow_link) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return tl::unexpected(last_error());
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const auto error =
        S_ISREG(info.st_mode) ? last_error() : std::make_error_code(std::errc::invalid_argument);
    ::close(fd);
    return tl::unexpected(error);
  }
  if (state_->fd >= 0) ::close(state_->fd);
  state_->fd = fd;
  return {};
}

Result<void, std::error_code> PageReader::load_whole() {
  struct stat info {};
  if (::fstat(state_->fd, &info) != 0) return tl::unexpected(last_error());
  // One spare byte, so a file that grew since fstat shows as a full buffer rather than being missed.
  const auto capacity = static_cast<std::size_t>(info.st_size) + 1;
  const auto size = TRY(state_->fill(capacity));
  if (size == capacity)
    return tl::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  state_->whole = state_->sync.data;
  state_->whole_size = static_cast<std::size_t>(state_->sync.fill);
  return {};
}

std::span<unsigned char> PageReader::loaded() const { return {state_->whole, state_->whole_size}; }

Result<std::variant<Page, Stop>, std::error_code> PageReader::next() {
  ogg_page page;
  for (;;) {
    const long found = ogg_sync_pageseek(&state_->sync, &page);
    if (found < 0) return Stop::damaged;
    if (found > 0) {
      Page out;
      out.header = {page.header, static_cast<std::size_t>(page.header_len)};
      out.body = {page.body, static_cast<std::size_t>(page.body_len)};
      out.start = state_->offset;
      out.end = state_->offset + static_cast<std::size_t>(found);
      out.granule = static_cast<std::int64_t>(read_le(page.header + 6, 8));
      out.serial = static_cast<std::uint32_t>(read_le(page.header + 14, 4));
      out.bos = (page.header[5] & 0x02) != 0;
      out.eos = (page.header[5] & 0x04) != 0;
      out.version = page.header[4];
      state_->offset = out.end;
      return out;
    }
    // The sync layer holds part of a page, or nothing: more bytes, or the end.
    const bool holds_bytes = state_->sync.fill > state_->sync.returned;
    if (state_->at_eof || state_->fd < 0) return holds_bytes ? Stop::cut_short : Stop::end_of_file;
    TRY(state_->fill(state_->step));
  }
}

}  // namespace velmor::pieces::ogg

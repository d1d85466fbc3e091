#pragma once
// The one reader of Ogg pages from a file: libogg's sync layer finds each page and checks its CRC.
// The crash repair reads a piece whole to rewrite its last page in place; the transcription reads
// a piece in small steps, so a long recording is never held in memory twice.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <variant>

#include "util/result.h"

namespace velmor::pieces::ogg {

// One intact page. `header` and `body` point into the reader's buffer and hold until the next read.
struct Page {
  std::span<unsigned char> header;
  std::span<unsigned char> body;
  std::size_t start = 0;  // byte offset in the file
  std::size_t end = 0;
  std::int64_t granule = 0;  // -1: no packet ends on this page
  std::uint32_t serial = 0;
  bool bos = false;
  bool eos = false;
  std::uint8_t version = 0;  // the stream structure version; 0 is the only one known
};

// Why there is no next page.
enum class Stop : std::uint8_t {
  end_of_file,  // every byte belonged to an intact page
  cut_short,    // the file ends within a page
  damaged,      // bytes that are not an intact page (no capture pattern, or a bad CRC)
};

class PageReader {
 public:
  // `step`: the bytes read from the file each time the sync layer needs more.
  explicit PageReader(std::size_t step = 8192);
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;
  PageReader(PageReader&&) noexcept;
  PageReader& operator=(PageReader&&) noexcept;
  ~PageReader();

  // Opens a regular file for reading; a link is followed only when asked.
  Result<void, std::error_code> open(const std::filesystem::path& path, bool follow_link = false);
  // Reads the whole opened file into the buffer in one step; afterwards loaded() holds every byte
  // and the pages point into it. A file that grows while it is read is refused (EAGAIN).
  Result<void, std::error_code> load_whole();
  // Every byte read so far, in file order; only meaningful after load_whole().
  std::span<unsigned char> loaded() const;

  // The next intact page, or why there is none; reads from the file as needed.
  Result<std::variant<Page, Stop>, std::error_code> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmor::pieces::ogg

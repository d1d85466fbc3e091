#pragma once
#include <cstddef>
#include <span>
#include <string_view>

// The generated table of the embedded front end, sorted by path.
namespace velmor::config::assets::detail {

struct Entry {
  std::string_view path;
  std::string_view mime_type;
  const unsigned char* data;  // Brotli
  std::size_t packed_size;
  std::size_t size;
};

std::span<const Entry> entries();

}  // namespace velmor::config::assets::detail

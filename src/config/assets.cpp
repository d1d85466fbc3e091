#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "config/assets_table.h"
#include "util/log.h"

namespace velmor::config::assets {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::config::assets"};

const detail::Entry* find(std::string_view key) {
  const auto table = detail::entries();
  auto found =
      std::lower_bound(table.begin(), table.end(), key,
                       [](const detail::Entry& entry, std::string_view k) { return entry.path < k; });
  if (found == table.end() || found->path != key) return nullptr;
  return &*found;
}

}  // namespace

std::optional<Asset> get(std::string_view key) {
  const auto* entry = find(key);
  if (!entry) return std::nullopt;
  std::string body(entry->size, '\0');
  size_t size = body.size();
  if (BrotliDecoderDecompress(entry->packed_size, entry->data, &size,
                              reinterpret_cast<uint8_t*>(body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry->size) {
    log::error(kLog, "the embedded file {} could not be decompressed", key);
    return std::nullopt;
  }
  return Asset{std::string(entry->path), std::string(entry->mime_type), std::move(body)};
}

std::optional<Asset> resolve(std::string_view request_path) {
  std::string_view path = request_path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string name = path.empty() ? std::string("index.html") : std::string(path);

  if (auto asset = get("/" + name)) return asset;
  for (const auto& fallback :
       {"/" + name + ".html", "/" + name + "/index.html", std::string("/index.html")}) {
    log::debug(kLog, "asset {} not found, trying {}", name, fallback);
    if (auto asset = get(fallback)) return asset;
  }
  return std::nullopt;
}

std::vector<std::string> keys() {
  std::vector<std::string> out;
  for (const auto& entry : detail::entries()) {
    if (!entry.path.empty()) out.emplace_back(entry.path);
  }
  return out;
}

}  // namespace velmor::config::assets

#include "transcribe/coreml/identity.h"

#include <algorithm>
#include <tuple>

#include "util/sha256.h"
#include "util/utf8.h"

namespace velmor::transcribe::coreml {

std::string model_identity(const std::filesystem::path& folder, std::vector<ModelFile> files) {
  std::sort(files.begin(), files.end(), [](const ModelFile& a, const ModelFile& b) {
    return std::tie(a.name, a.bytes, a.modified_ms) < std::tie(b.name, b.bytes, b.modified_ms);
  });
  Sha256 sha;
  sha.update(to_utf8_lossy(folder.string()));
  sha.update(std::string_view("\n"));
  for (const ModelFile& f : files) {
    sha.update(f.name + "\t" + std::to_string(f.bytes) + "\t" + std::to_string(f.modified_ms) + "\n");
  }
  return "coreml-" + hex_lower(sha.finish());
}

}  // namespace velmor::transcribe::coreml

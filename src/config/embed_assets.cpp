// Build step: writes every file of the front-end folder into a C++ source as a table of
// Brotli-compressed bodies keyed by request path ("/index.html"), sorted for binary search.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Files of the folder that are not part of the served front end.
bool skipped(const fs::path& relative) {
  for (const auto& part : relative) {
    const auto name = part.string();
    if (name.empty() || name[0] == '.' || name == "test" || name == "tests") return true;
  }
  const auto name = relative.filename().string();
  auto ends_with = [&](std::string_view tail) {
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  return name == "package.json" || name == "package-lock.json" || ends_with(".test.js") || ends_with(".md");
}

std::string mime_type(const fs::path& path) {
  const auto ext = path.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".txt") return "text/plain";
  return "application/octet-stream";
}

std::string compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct File {
  std::string key;
  std::string mime;
  std::string packed;
  size_t size;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velmor_embed_assets <front-end folder> <output.cpp>\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    std::vector<File> files;
    if (fs::exists(root)) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const auto relative = fs::relative(entry.path(), root);
        if (skipped(relative)) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream body;
        body << in.rdbuf();
        const std::string content = body.str();
        files.push_back(
            {"/" + relative.generic_string(), mime_type(entry.path()), compress(content), content.size()});
      }
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

    std::ostringstream out;
    out << "// Generated from the front-end folder at build time; do not edit.\n"
        << "#include \"config/assets_table.h\"\n\nnamespace velmor::config::assets::detail {\nnamespace {\n";
    for (size_t i = 0; i < files.size(); ++i) {
      out << "const unsigned char kData" << i << "[] = {";
      for (size_t j = 0; j < files[i].packed.size(); ++j) {
        if (j % 24 == 0) out << "\n ";
        out << static_cast<unsigned>(static_cast<unsigned char>(files[i].packed[j])) << ",";
      }
      out << "0};\n";
    }
    out << "const Entry kEntries[] = {\n";
    for (size_t i = 0; i < files.size(); ++i) {
      out << "  {\"" << escaped(files[i].key) << "\", \"" << files[i].mime << "\", kData" << i << ", "
          << files[i].packed.size() << "u, " << files[i].size << "u},\n";
    }
    if (files.empty()) out << "  {\"\", \"\", nullptr, 0u, 0u},\n";
    out << "};\n}  // namespace\n\nstd::span<const Entry> entries() { return {kEntries, " << files.size()
        << "u}; }\n\n}  // namespace velmor::config::assets::detail\n";

    const fs::path target = argv[2];
    const fs::path temporary = target.string() + ".tmp";
    {
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file << out.str();
      if (!file) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, target);
  } catch (const std::exception& error) {
    std::cerr << "velmor_embed_assets: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

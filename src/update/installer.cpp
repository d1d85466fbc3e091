#include "update/installer.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace velmor::update {
namespace {

constexpr std::string_view kNotFound = "binary for the current target not found in the archive";
constexpr std::string_view kInvalid = "invalid updater binary format";

bool starts_with(std::span<const unsigned char> data, std::initializer_list<unsigned char> magic) {
  return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

std::optional<InstallerKind> kind_of(std::span<const unsigned char> data) {
  if (starts_with(data, {'M', 'Z'})) return InstallerKind::exe;
  if (starts_with(data, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return InstallerKind::msi;
  return std::nullopt;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An entry name that stays inside the archive's folder: no absolute path, no "..", no drive.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = name.find_first_of("/\\", start);
    const auto part =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The first exe or msi entry, read into memory; links and unsafe names are refused.
Result<std::pair<InstallerKind, std::vector<unsigned char>>, std::string> from_zip(
    std::span<const unsigned char> data) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return unexpected(std::string(kInvalid));
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return unexpected(std::string(kInvalid));
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw_name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr) continue;
    const std::string name(raw_name);
    const std::string low = lower(name);
    InstallerKind kind;
    if (low.size() > 4 && low.ends_with(".exe")) {
      kind = InstallerKind::exe;
    } else if (low.size() > 4 && low.ends_with(".msi")) {
      kind = InstallerKind::msi;
    } else {
      continue;
    }
    if (!safe_entry_name(name))
      return unexpected(std::string("the archive names its installer outside its folder"));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &opsys,
                                         &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16)) {
      return unexpected(std::string("the archive's installer entry is a link"));
    }
    zip_stat_t st;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
      return unexpected(std::string(kInvalid));
    }
    if (st.size > data.size() * 64 + (1u << 20))
      return unexpected(std::string("the archive's installer entry is too large"));
    zip_file_t* file = zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) return unexpected(std::string(kInvalid));
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.size));
    const zip_int64_t read = zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    if (read < 0 || static_cast<zip_uint64_t>(read) != st.size) return unexpected(std::string(kInvalid));
    return std::pair{kind, std::move(bytes)};
  }
  return unexpected(std::string(kNotFound));
}

std::string hash_of(std::span<const unsigned char> bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return std::string(digest.begin(), digest.end());
}

Result<void, std::string> write_new_file(const std::filesystem::path& path,
                                         std::span<const unsigned char> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string text = std::strerror(errno);
      ::close(fd);
      return unexpected(text);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return unexpected(std::string(std::strerror(errno)));
  return {};
}

Result<std::string, std::string> hash_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<unsigned char, 65536> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string text = std::strerror(errno);
      ::close(fd);
      return unexpected(text);
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return std::string(digest.begin(), digest.end());
}

}  // namespace

Result<std::filesystem::path, std::string> make_private_folder(const std::filesystem::path& temp_root) {
  std::error_code ec;
  std::filesystem::path root = temp_root.empty() ? std::filesystem::temp_directory_path(ec) : temp_root;
  if (root.empty()) root = "/tmp";
  std::string folder_template = (root / "velmor-update-XXXXXX").string();
  // mkdtemp makes it 0700.
  if (::mkdtemp(folder_template.data()) == nullptr) return unexpected(std::string(std::strerror(errno)));
  return std::filesystem::path(folder_template);
}

std::vector<std::string> installer_command(InstallerKind kind, const std::filesystem::path& file,
                                           const std::string& install_mode) {
  if (kind == InstallerKind::msi) {
    std::vector<std::string> argv{"msiexec", "/i", file.string()};
    if (install_mode == "quiet") {
      argv.push_back("/quiet");
    } else if (install_mode == "passive") {
      argv.push_back("/passive");
    }
    argv.push_back("/promptrestart");
    return argv;
  }
  std::vector<std::string> argv{file.string()};
  if (install_mode == "quiet") {
    argv.push_back("/S");
  } else if (install_mode == "passive") {
    argv.push_back("/P");
  }
  argv.push_back("/UPDATE");
  return argv;
}

Result<void, std::string> launch_installer(std::span<const unsigned char> package,
                                           const InstallerOptions& options,
                                           platform::InstallerLauncher& launcher) {
  if (sodium_init() < 0) return unexpected(std::string("the hash library could not start"));
  std::vector<unsigned char> unpacked;
  std::span<const unsigned char> installer;
  InstallerKind kind;
  if (starts_with(package, {'P', 'K', 3, 4})) {
    auto found = TRY(from_zip(package));
    kind = found.first;
    unpacked = std::move(found.second);
    installer = unpacked;
  } else if (auto direct = kind_of(package)) {
    kind = *direct;
    installer = package;
  } else {
    return unexpected(std::string(kInvalid));
  }
  const std::filesystem::path folder = TRY(make_private_folder(options.temp_root));
  std::error_code ec;
  const std::filesystem::path file =
      folder / (kind == InstallerKind::msi ? "velmor-setup.msi" : "velmor-setup.exe");
  const std::string want = hash_of(installer);
  auto started = [&]() -> Result<void, std::string> {
    TRY(write_new_file(file, installer));
    // The file on disk must still be the verified bytes at the moment the installer starts.
    if (TRY(hash_file(file)) != want)
      return unexpected(std::string("the installer changed on disk before it could start"));
    return launcher.start(installer_command(kind, file, options.install_mode));
  }();
  // A started installer owns its folder; one that did not start leaves nothing behind.
  if (!started) std::filesystem::remove_all(folder, ec);
  return started;
}

}  // namespace velmor::update

#include "transcribe/found/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "paths/paths.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/utf8.h"

namespace velmor::transcribe::found {
namespace fs = std::filesystem;
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

std::uint64_t to_ms(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

Result<std::optional<fs::path>, std::error_code> read_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(errno_code(errno));
  if (!S_ISLNK(st.st_mode)) return std::optional<fs::path>{};
  std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return tl::unexpected(errno_code(errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return std::optional<fs::path>{fs::path(target)};
    }
    target.resize(target.size() * 2);  // the link grew since lstat
  }
}

// Opens a regular file without following it into a FIFO's or a device's blocking open.
Result<int, std::error_code> open_regular(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno_code(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return tl::unexpected(errno_code(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(errno_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  return fd;
}

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

}  // namespace

Result<std::optional<fs::path>, std::error_code> LocalDisk::link_target(const fs::path& path) {
  return read_link(path);
}

Result<std::vector<FolderEntry>, std::error_code> LocalDisk::list_folder(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return tl::unexpected(errno_code(errno));
  std::vector<FolderEntry> entries;
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    const fs::path path = folder / raw;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    FolderEntry entry{to_utf8_lossy(raw), EntryKind::file, {}, raw};
    if (S_ISLNK(st.st_mode)) {
      auto target = read_link(path);
      if (target && *target) {
        entry.kind = EntryKind::link;
        entry.target = **target;
      } else {
        entry.kind = EntryKind::broken_link;
      }
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = EntryKind::folder;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<FileFacts, std::error_code> LocalDisk::stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(errno_code(errno));
  FileFacts facts;
  facts.bytes = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  facts.modified_ms = to_ms(st.st_mtim);
  facts.is_folder = S_ISDIR(st.st_mode);
  facts.is_regular = S_ISREG(st.st_mode);
  facts.inode = static_cast<std::uint64_t>(st.st_ino);
  facts.changed_ms = to_ms(st.st_ctim);
  return facts;
}

Result<std::string, std::error_code> LocalDisk::read_limited(const fs::path& path, std::uint64_t limit) {
  auto opened = open_regular(path);
  if (!opened) return tl::unexpected(opened.error());
  Fd fd{*opened};
  std::string bytes;
  constexpr std::size_t kStep = 65'536;
  while (bytes.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, limit - bytes.size()));
    const std::size_t at = bytes.size();
    try {
      bytes.resize(at + want);
    } catch (const std::bad_alloc&) {
      return tl::unexpected(errno_code(ENOMEM));
    }
    const ssize_t n = ::read(fd.fd, bytes.data() + at, want);
    if (n < 0) {
      bytes.resize(at);
      if (errno == EINTR) continue;
      return tl::unexpected(errno_code(errno));
    }
    bytes.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

HashOutcome LocalDisk::hash_file(const fs::path& path, const StopTest& stop, const HashProgress& progress) {
  HashOutcome outcome;
  auto opened = open_regular(path);
  if (!opened) {
    outcome.error = opened.error();
    return outcome;
  }
  Fd fd{*opened};
  std::vector<unsigned char> buffer(kHashBlock);
  Sha256 sha;
  std::uint64_t total = 0;
  for (;;) {
    if (stop && stop()) {
      outcome.stopped = true;
      return outcome;
    }
    const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome.error = errno_code(errno);
      return outcome;
    }
    if (n == 0) break;
    sha.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
    if (progress) progress(total);
  }
  outcome.sha256 = hex_lower(sha.finish());
  return outcome;
}

// ---- places

const std::vector<KnownPlace>& known_places() {
  // The desktop rows, in the order they are searched.
  static const std::vector<KnownPlace> kRows{
      {Platform::desktop, {"Vibe"}, "LOCALAPPDATA", {"vibe"}, false, 0},
      {Platform::desktop, {"Subtitle Edit"}, "APPDATA", {"Subtitle Edit"}, false, 3},
      {Platform::desktop, {"Buzz"}, "BUZZ_MODEL_ROOT", {}, false, 3},
      {Platform::desktop, {"Buzz"}, "LOCALAPPDATA", {"Buzz", "Buzz", "Cache", "models"}, false, 3},
      {Platform::desktop, {"openai-whisper"}, "XDG_CACHE_HOME", {"whisper"}, false, 0},
      {Platform::desktop, {"openai-whisper"}, std::nullopt, {".cache", "whisper"}, false, 0},
      {Platform::desktop, {}, "HF_HUB_CACHE", {}, true, 4},
      {Platform::desktop, {}, "HUGGINGFACE_HUB_CACHE", {}, true, 4},
      {Platform::desktop, {}, "HF_HOME", {"hub"}, true, 4},
      {Platform::desktop, {}, std::nullopt, {".cache", "huggingface", "hub"}, true, 4},
      {Platform::desktop, {"whisper.cpp"}, std::nullopt, {"whisper.cpp", "models"}, false, 0},
      {Platform::desktop, {"whisper.cpp"}, std::nullopt, {"Downloads", "whisper.cpp", "models"}, false, 0},
      {Platform::desktop, {}, std::nullopt, {"Downloads"}, false, 1},
  };
  return kRows;
}

std::vector<std::string> path_words(const fs::path& path, Platform platform) {
  fs::path normal = paths::normalize_lexically(path);
  if (platform == Platform::mac) {
    const fs::path data = "/System/Volumes/Data";
    auto [end, _] = std::mismatch(data.begin(), data.end(), normal.begin(), normal.end());
    if (end == data.end()) normal = fs::path("/") / normal.lexically_relative(data);
  }
  std::vector<std::string> words;
  for (const fs::path& part : normal) {
    if (part.empty()) continue;
    words.push_back(unicode_lower(to_utf8_lossy(part.string())));
  }
  return words;
}

namespace {

struct ProtectedRow {
  std::vector<const char*> names;
};

std::vector<ProtectedRow> protected_rows(Platform platform) {
  if (platform == Platform::mac) {
    return {{{"Documents"}},
            {{"Downloads"}},
            {{"Desktop"}},
            {{"Library", "Containers"}},
            {{"Library", "Group Containers"}},
            {{"Library", "Mobile Documents"}},
            {{"Library", "CloudStorage"}}};
  }
  return {{{"Documents"}}, {{"Downloads"}}, {{"Desktop"}}};
}

bool begins_with(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
  return words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
}

}  // namespace

std::optional<fs::path> protected_folder(const fs::path& home, Platform platform, const fs::path& path) {
  const std::vector<std::string> words = path_words(path, platform);
  const std::vector<std::string> home_words = path_words(home, platform);
  if (!home_words.empty()) {
    for (const ProtectedRow& row : protected_rows(platform)) {
      std::vector<std::string> candidate = home_words;
      fs::path folder = home;
      for (const char* name : row.names) {
        candidate.push_back(unicode_lower(name));
        folder /= name;
      }
      if (begins_with(words, candidate)) return folder;
    }
  }
  if (platform == Platform::mac && words.size() >= 2 && words[0] == "/" && words[1] == "volumes") {
    return fs::path("/Volumes");
  }
  return std::nullopt;
}

std::string display_folder(const fs::path& home, Platform platform, const fs::path& path) {
  if (platform == Platform::mac && !home.empty()) {
    auto [h, p] = std::mismatch(home.begin(), home.end(), path.begin(), path.end());
    if (h == home.end()) {
      if (p == path.end()) return "~";
      fs::path rest;
      for (; p != path.end(); ++p) rest /= *p;
      return to_utf8_lossy("~/" + rest.string());
    }
  }
  return to_utf8_lossy(path.string());
}

std::vector<SearchPlace> resolve_places(const fs::path& home, const EnvironmentValues& environment,
                                        Platform platform, const std::vector<KnownPlace>& rows) {
  std::vector<SearchPlace> places;
  for (const KnownPlace& row : rows) {
    if (row.platform != platform) continue;
    fs::path base = home;
    if (row.variable) {
      auto found = environment.find(*row.variable);
      if (found == environment.end()) continue;
      const std::string value(trim_ascii(found->second));
      if (value.empty()) continue;
      if (value == "~") {
        base = home;
      } else if (value.starts_with("~/") || value.starts_with("~\\")) {
        base = home / value.substr(2);
      } else {
        base = value;
      }
    }
    for (const std::string& piece : row.pieces) base /= piece;
    fs::path folder = paths::normalize_lexically(base);
    if (!folder.is_absolute()) continue;
    bool seen = false;
    for (const SearchPlace& earlier : places) seen = seen || earlier.folder == folder;
    if (seen) continue;
    places.push_back(SearchPlace{row.apps, folder, display_folder(home, platform, folder), row.hub_cache,
                                 protected_folder(home, platform, folder).has_value(), row.level});
  }
  return places;
}

ResolveOutcome resolve_links(ModelDisk& disk, const fs::path& home, Platform platform, const fs::path& path,
                             bool stop_at_protected) {
  using Kind = ResolveOutcome::Kind;
  std::vector<fs::path> pending;
  for (const fs::path& part : paths::normalize_lexically(path)) {
    if (!part.empty()) pending.push_back(part);
  }
  std::reverse(pending.begin(), pending.end());  // the next component at the back
  fs::path current;
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.back());
    pending.pop_back();
    const fs::path candidate = current / part;
    if (!candidate.has_relative_path()) {  // the root
      current = candidate;
      continue;
    }
    if (stop_at_protected && protected_folder(home, platform, candidate))
      return {Kind::is_protected, candidate};
    auto target = disk.link_target(candidate);
    if (!target) {
      if (target.error() == std::errc::permission_denied) return {Kind::denied, candidate};
      return {Kind::failed, {}};
    }
    if (!*target) {
      current = candidate;
      continue;
    }
    if (++links > kMaxLinks) return {Kind::failed, {}};
    const fs::path destination = paths::join_or_absolute(current, **target);
    std::vector<fs::path> parts;
    for (const fs::path& p : destination) {
      if (!p.empty()) parts.push_back(p);
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
    current.clear();
  }
  return {Kind::resolved, current};
}

}  // namespace velmor::transcribe::found

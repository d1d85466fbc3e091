#pragma once
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "queue/testing/journal_fixture.h"
#include "queue/testing/meeting_ids.h"
#include "transcribe/jobs.h"
#include "util/atomic_file.h"

namespace velmor::transcribe::testing {

using queue::testing::meeting_id;
using queue::testing::TempDir;

inline constexpr std::uint64_t kGiB = 1ull << 30;

// The permission bits of a file or folder, without following a link.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

inline ino_t inode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

inline std::string contents(const std::filesystem::path& path) {
  auto read = read_file(path);
  return read ? *read : std::string("<unreadable>");
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, sorted; empty when it cannot be read.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A job of meeting n in the given state, with both tracks listed and nothing kept.
inline jobs::Job job_of(unsigned n, jobs::JobState state = jobs::JobState::collecting) {
  jobs::Job job;
  job.local_id = meeting_id(n);
  job.account_user_id = "user-1";
  job.state = state;
  job.tracks = {jobs::Track::mic, jobs::Track::call};
  job.expected_languages = {formats::Language::ar, formats::Language::en};
  return job;
}

inline jobs::TrackWork work_with(jobs::TrackStatus status, double done_sec = 0) {
  jobs::TrackWork work;
  work.status = status;
  work.done_sec = done_sec;
  return work;
}

}  // namespace velmor::transcribe::testing

#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

// A downloaded update package kept on disk rather than in memory: it is written as it arrives and
// read back through a mapping of the file.
namespace velmor::update {

// One file in a private (0700) folder of its own; the folder goes with the last holder.
class PackageFile {
 public:
  // The folder is made under `temp_root`, or the system's temporary folder when that is empty.
  static Result<std::shared_ptr<PackageFile>, std::string> create(const std::filesystem::path& temp_root);
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Appends to the file while it is open; false (and a failure text) once a write failed.
  bool append(std::string_view bytes);
  // Closes the file; the first write or close failure, if any.
  Result<void, std::string> finish();
  const std::optional<std::string>& failure() const { return failure_; }
  const std::filesystem::path& path() const { return file_; }

 private:
  PackageFile(std::filesystem::path folder, int fd);

  std::filesystem::path folder_;
  std::filesystem::path file_;
  int fd_ = -1;
  std::optional<std::string> failure_;
};

// A whole file mapped read-only: its pages belong to the file, which the system drops and reads
// again as it needs, not to the program's own memory.
class MappedFile {
 public:
  static Result<MappedFile, std::string> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const unsigned char> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velmor::update

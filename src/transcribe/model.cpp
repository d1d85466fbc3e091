#include "transcribe/model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace velmor::transcribe::model {
namespace {

constexpr std::array<OfficialModel, 5> kOfficial{{
    {"ggml-large-v3", "ggml-large-v3.bin", "f16",
     "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2", 3095033483, false},
    {"ggml-large-v3-q5_0", "ggml-large-v3-q5_0.bin", "q5_0",
     "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1", 1081140203, false},
    {"ggml-large-v3-turbo", "ggml-large-v3-turbo.bin", "f16",
     "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", 1624555275, true},
    {"ggml-large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin", "q5_0",
     "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 574041195, true},
    {"ggml-large-v3-turbo-q8_0", "ggml-large-v3-turbo-q8_0.bin", "q8_0",
     "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1", 874188075, true},
}};

bool is_link(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

Result<bool, std::string> remove_if_there(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return unexpected(path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::span<const OfficialModel> official_models() { return kOfficial; }

Result<void, std::string> check_own_folder(const std::filesystem::path& models) {
  for (const auto& path : {models, models.parent_path()}) {
    if (!path.empty() && is_link(path))
      return unexpected(path.string() + " is a link, not a folder of the app's own");
  }
  return {};
}

OfficialDownload official_download(const std::filesystem::path& transcription_folder) {
  const auto& row = kOfficial[1];
  return {std::string(row.file), row.bytes, std::string(row.sha256), transcription_folder / "models"};
}

bool official_present(const OfficialDownload& official) {
  if (official.file_name.empty() || !check_own_folder(official.models)) return false;
  struct stat info {};
  const auto path = official.models / official.file_name;
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<std::uint64_t>(info.st_size) == official.bytes;
}

Result<bool, std::string> delete_official(const OfficialDownload& official) {
  TRY(check_own_folder(official.models));
  auto file = remove_if_there(official.models / official.file_name);
  auto part = remove_if_there(official.models / (official.file_name + ".part"));
  if (!file) return unexpected(file.error());
  if (!part) return unexpected(part.error());
  return *file || *part;
}

Result<void, std::string> delete_partial(const OfficialDownload& official) {
  TRY(check_own_folder(official.models));
  TRY(remove_if_there(official.models / (official.file_name + ".part")));
  return {};
}

}  // namespace velmor::transcribe::model

#pragma once
// The program's own speech model: the catalogue entry it downloads into the folder "models" and the
// table of official whisper.cpp files that found models are compared with.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velmor::transcribe::model {

struct OfficialDownload {
  std::string file_name;
  std::uint64_t bytes = 0;
  std::string sha256;            // lowercase hexadecimal
  std::filesystem::path models;  // the folder "models" of the transcription folder
};

struct OfficialModel {
  std::string_view name;
  std::string_view file;
  std::string_view variant;
  std::string_view sha256;
  std::uint64_t bytes = 0;
  bool turbo = false;
};

// The one model the program downloads itself, and where from.
struct DownloadSource {
  std::string name;
  std::string file_name;
  std::string url;
  std::string sha256;  // hexadecimal; compared without regard to case
  std::uint64_t bytes = 0;
};

std::span<const OfficialModel> official_models();
// The catalogue entry of the download, placed in `transcription_folder`/models.
OfficialDownload official_download(const std::filesystem::path& transcription_folder);

// The models folder and the transcription folder above it must not be links: a file placed
// through a link could land anywhere. Missing folders pass; a link fails with
// "<path> is a link, not a folder of the app's own".
Result<void, std::string> check_own_folder(const std::filesystem::path& models);

// The file exists, its folder is no link, and it has the catalogue's length; any failure is false.
bool official_present(const OfficialDownload& official);
// Deletes the file and its ".part"; a missing file is no failure. Answers whether anything went.
Result<bool, std::string> delete_official(const OfficialDownload& official);
Result<void, std::string> delete_partial(const OfficialDownload& official);

}  // namespace velmor::transcribe::model

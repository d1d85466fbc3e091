#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/http.h"
#include "platform/shell.h"
#include "update/installer.h"
#include "update/package.h"
#include "update/task.h"
#include "util/result.h"

// The feed check, the signed download and the install, on the program's HTTP client.
namespace velmor::update {

// The updater's entry of the application configuration.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  std::string install_mode = "passive";
};

// The entry as JSON text; an entry that is no object, or whose keys have the wrong types, fails.
Result<UpdaterConfig, std::string> read_updater_config(std::string_view json);

// The release a check found newer, as the download and the install take it.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string platform_key;
  std::string url;
  std::string signature;
};

// The update slot: the release kept by the last check and the package downloaded for it.
struct PendingUpdate {
  std::optional<Release> update;
  struct Downloaded {
    std::string version;
    // On disk in a private folder, never held in memory whole; the folder goes with the last copy.
    std::shared_ptr<const PackageFile> package;
  };
  std::optional<Downloaded> downloaded;
};

struct FeedOptions {
  UpdaterConfig config;
  std::string current_version;
  std::string os = "windows";
  std::string arch = "x86_64";
  // From the packaging marker; empty when it names no kind.
  std::string package_kind = "nsis";
  std::chrono::milliseconds check_timeout{30'000};
  // A package above this size fails its download.
  std::size_t max_package_bytes = 512u * 1024 * 1024;
  // The download fails when it moves fewer bytes a second than this for `low_speed_time`.
  std::uint32_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // Tests only: http addresses on a loopback host are taken too.
  bool allow_loopback_http = false;
  InstallerOptions installer;
};

class FeedSteps final : public UpdateSteps {
 public:
  FeedSteps(FeedOptions options, std::shared_ptr<api::http::Client> http,
            std::shared_ptr<platform::InstallerLauncher> launcher);

  Result<std::optional<std::string>, std::string> check() override;
  Result<void, std::string> download() override;
  Result<void, std::string> install() override;

  PendingUpdate slot();

 private:
  bool allowed_address(std::string_view url) const;
  Result<void, std::string> check_package(std::span<const unsigned char> bytes, const Release& release) const;

  const FeedOptions options_;
  const std::shared_ptr<api::http::Client> http_;
  const std::shared_ptr<platform::InstallerLauncher> launcher_;
  // The steps run one at a time; the lock only covers a check that ran past its deadline.
  std::mutex mutex_;
  PendingUpdate slot_;
};

// The address of an endpoint with its placeholders filled.
std::string fill_endpoint(std::string address, const std::string& version, const std::string& target,
                          const std::string& arch, const std::string& bundle_type);

}  // namespace velmor::update

#pragma once
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "util/result.h"

// Starting a verified package's installer: find it (the package itself, or one entry of a ZIP),
// write it into a new private folder and start it with the install mode's switches.
namespace velmor::update {

enum class InstallerKind { exe, msi };

struct InstallerOptions {
  // "passive", "quiet" or "basicUi".
  std::string install_mode = "passive";
  // Where the private folder is made; the system's temporary folder when empty.
  std::filesystem::path temp_root;
};

// `package` is the verified buffer; the written file is hashed again against it right before the
// start, so nothing that changed on disk in between is started.
Result<void, std::string> launch_installer(std::span<const unsigned char> package,
                                           const InstallerOptions& options,
                                           platform::InstallerLauncher& launcher);

// A new folder only the user can enter (0700), under `temp_root` or else the system's temporary
// folder.
Result<std::filesystem::path, std::string> make_private_folder(const std::filesystem::path& temp_root);

// The argument vector for an installer file of `kind`.
std::vector<std::string> installer_command(InstallerKind kind, const std::filesystem::path& file,
                                           const std::string& install_mode);

}  // namespace velmor::update

#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"

// This computer as the sign-in and the server see it: its name and its system.
namespace velmor::capture {

struct DeviceSources {
  // COMPUTERNAME when the user set one; else the host name.
  std::function<std::optional<std::string>(const std::string&)> env;
  std::function<std::optional<std::string>()> host_name;
  std::filesystem::path os_release = "/etc/os-release";
  // The kernel's release ("6.1.0-18-amd64").
  std::function<std::optional<std::string>()> kernel_release;
};
DeviceSources system_device_sources();

// The name trimmed, "This computer" when nothing is left; the system in one line
// ("Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"), "unknown" when nothing is known.
auth::session::DeviceDescription device_info(std::string_view app_version,
                                             const DeviceSources& sources = system_device_sources());

// PRETTY_NAME of an os-release file, its quotes removed; nothing when the file has none.
std::optional<std::string> pretty_name(const std::filesystem::path& os_release);

}  // namespace velmor::capture

#include "capture/device_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "permissions/permissions.h"

namespace velmor::capture {

DeviceSources system_device_sources() {
  DeviceSources sources;
  sources.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  sources.host_name = []() -> std::optional<std::string> {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
    return std::string(name.data());
  };
  sources.kernel_release = []() -> std::optional<std::string> {
    utsname info{};
    if (::uname(&info) != 0) return std::nullopt;
    return std::string(info.release);
  };
  return sources;
}

std::optional<std::string> pretty_name(const std::filesystem::path& os_release) {
  std::ifstream in(os_release);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

auth::session::DeviceDescription device_info(std::string_view app_version, const DeviceSources& sources) {
  auth::session::DeviceDescription device;
  std::optional<std::string> name = sources.env ? sources.env("COMPUTERNAME") : std::nullopt;
  if (!name || permissions::text_or_default(*name, "").empty()) {
    name = sources.host_name ? sources.host_name() : std::nullopt;
  }
  device.name = permissions::text_or_default(name.value_or(""), "This computer");

  // One line: a value holding a line break keeps only its first line.
  auto one_line = [](std::string text) { return text.substr(0, text.find_first_of("\r\n")); };
  std::string system = permissions::text_or_default(one_line(pretty_name(sources.os_release).value_or("")), "");
  const std::string kernel =
      permissions::text_or_default(one_line(sources.kernel_release ? sources.kernel_release().value_or("") : ""), "");
  if (!kernel.empty()) system += (system.empty() ? "Linux " : ", Linux ") + kernel;
  device.os_version = permissions::text_or_default(system, "unknown");
  device.app_version = std::string(app_version);
  device.platform = formats::Platform::windows;
  return device;
}

}  // namespace velmor::capture

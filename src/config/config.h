#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview.h"
#include "util/result.h"

// The application's configuration, fixed when the program is built: identity, the six windows,
// the page policy, the updater's entry and the development address.
namespace velmor::config {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A window as the framework builds it; the configuration fills in what it fixes.
using WindowConfig = platform::WindowSpec;

struct DevAddress {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;
  std::string text() const;
};

// The access list for the framework's own services: only the program's pages, only these windows.
// The program's commands are not subject to it.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> services;
};

struct Configuration {
  Identity identity;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  Capability capability;
  std::string updater_json;  // the updater plugin's entry, a JSON object
  DevAddress dev_address;
  // The same address, set only in a debug build: a release build never loads pages from it.
  std::optional<std::string> dev_url;
};

// The window labels in table order; set-up installs its close handlers in this order too.
inline constexpr std::string_view kWindowLabels[] = {"tray",     "sign-in", "first-run",
                                                     "settings", "ask",     "badge"};

// Builds the configuration; fails only when the development address is not a URL.
Result<Configuration, std::string> build();

// A small strict reader for "scheme://host[:port]/path" addresses.
Result<DevAddress, std::string> parse_address(std::string_view text);

const WindowConfig* find_window(const Configuration& config, std::string_view label);

}  // namespace velmor::config

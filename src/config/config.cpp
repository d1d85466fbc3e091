#include "config/config.h"

#include <charconv>

namespace velmor::config {
namespace {

// The policy of every page. Connections go only to the framework's IPC schemes, so a page
// cannot even fetch from its own origin.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
    "http://ipc.localhost";

constexpr std::string_view kDevAddress = "http://localhost:1420/";

// Our own update host and minisign key come from the build (a development build has neither, so
// it shows updates off); the feed path and the signed-version rule are fixed.
#ifndef VELMOR_UPDATE_ENDPOINT
#define VELMOR_UPDATE_ENDPOINT ""
#endif
#ifndef VELMOR_UPDATE_PUBKEY
#define VELMOR_UPDATE_PUBKEY ""
#endif
constexpr std::string_view kUpdateEndpoint = VELMOR_UPDATE_ENDPOINT;
constexpr std::string_view kUpdatePubkey = VELMOR_UPDATE_PUBKEY;

std::string updater_entry() {
  std::string entry = R"({"endpoints":[)";
  if (!kUpdateEndpoint.empty()) entry += "\"" + std::string(kUpdateEndpoint) + "\"";
  entry += R"(],"pubkey":")" + std::string(kUpdatePubkey) + R"(",)";
  entry += R"("requireSignedVersion":true,"windows":{"installMode":"passive"}})";
  return entry;
}

WindowConfig window(std::string label, int width, int height, std::optional<int> max_height, bool center,
                    bool decorations, bool always_on_top, bool skip_taskbar, bool focus, bool focusable,
                    bool accept_first_mouse) {
  WindowConfig w;
  w.label = std::move(label);
  w.title = "Velmor";
  w.width = width;
  w.height = height;
  w.max_height = max_height;
  w.center = center;
  w.decorations = decorations;
  w.always_on_top = always_on_top;
  w.skip_taskbar = skip_taskbar;
  w.focus = focus;
  w.focusable = focusable;
  w.accept_first_mouse = accept_first_mouse;
  return w;
}

}  // namespace

std::string DevAddress::text() const {
  std::string out = scheme + "://" + host;
  if (port != 0) out += ":" + std::to_string(port);
  return out + path;
}

Result<DevAddress, std::string> parse_address(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return unexpected("not a URL: " + std::string(text));
  DevAddress address;
  address.scheme = std::string(text.substr(0, scheme_end));
  for (char c : address.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return unexpected("not a URL: " + std::string(text));
    }
  }
  auto rest = text.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  auto authority = rest.substr(0, path_start);
  address.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto port_text = authority.substr(colon + 1);
    int port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port <= 0 || port > 65535) {
      return unexpected("not a URL: " + std::string(text));
    }
    address.port = port;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return unexpected("not a URL: " + std::string(text));
  for (char c : authority) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.')) {
      return unexpected("not a URL: " + std::string(text));
    }
  }
  address.host = std::string(authority);
  return address;
}

Result<Configuration, std::string> build() {
  Configuration config;
  config.identity = {"Velmor", "1.0.8", "com.velmor.desktop"};
  config.package = {"Velmor",
                    1,
                    0,
                    8,
                    "",
                    "Velmor for the computer: records a meeting's two audio tracks and uploads them",
                    "velmor-desktop"};
  //                       label        w    h    max   center decor  top    skip   focus  focusable
  //                       first-mouse
  config.windows.push_back(window("tray", 340, 560, 560, false, false, true, true, true, true, false));
  config.windows.push_back(window("sign-in", 420, 360, {}, true, true, false, false, true, true, false));
  config.windows.push_back(window("first-run", 560, 720, {}, true, true, false, false, true, true, false));
  config.windows.push_back(window("settings", 520, 640, {}, true, true, false, false, true, true, false));
  config.windows.push_back(window("ask", 360, 132, {}, false, false, true, true, false, false, true));
  config.windows.push_back(window("badge", 184, 40, {}, false, false, true, true, false, false, true));
  config.content_security_policy = std::string(kPolicy);
  config.updater_json = updater_entry();
  // Listening to events needs no call here: the page's bridge keeps its own listeners. Of the
  // window services the pages get the read-only queries and the move-drag; hiding, closing or
  // resizing a window goes through the program's own commands.
  config.capability.identifier = "main-capability";
  config.capability.windows = {"ask", "badge", "first-run", "settings", "sign-in", "tray"};
  config.capability.services = {"app.name", "app.identifier", "window.label", "window.is_visible",
                                "window.start_dragging"};

  config.dev_address = TRY(parse_address(kDevAddress));
#ifdef VELMOR_DEBUG_BUILD
  config.dev_url = config.dev_address.text();
#endif
  return config;
}

const WindowConfig* find_window(const Configuration& config, std::string_view label) {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace velmor::config

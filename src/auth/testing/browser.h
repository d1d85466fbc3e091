#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "auth/loopback.h"
#include "endpoints/endpoints.h"

namespace velmor::auth::testing {

// Plays the browser: follows the sign-in link's redirect_uri with the code "the-code" and the
// link's state, or `state` when one is given, and reads the listener's answer to its end.
inline void redirect_to_listener(const endpoints::Url& link, std::optional<std::string> state = std::nullopt) {
  std::string link_state, redirect;
  for (auto& [k, v] : loopback::decode_form(link.query())) {
    if (k == "state") link_state = v;
    if (k == "redirect_uri") redirect = v;
  }
  const std::string sent_state = state.value_or(link_state);
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /callback?code=the-code&state=" + sent_state + " HTTP/1.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace velmor::auth::testing

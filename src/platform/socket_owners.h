#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

// Which user holds a TCP socket on this computer: a listener on 127.0.0.1 can be reached by every
// local user, and this is how it tells its own user's connections from everybody else's.
namespace velmor::platform {

// Both ends of an IPv4 TCP connection as one socket sees them; addresses and ports in host order.
struct TcpEnds {
  std::uint32_t local_address = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint16_t remote_port = 0;
};

class SocketOwners {
 public:
  virtual ~SocketOwners() = default;
  // The user who opened the socket with exactly these ends, while a process still holds it open;
  // none when there is no such socket or the system's table cannot be read.
  virtual std::optional<uid_t> owner(const TcpEnds& ends) = 0;
};

// The kernel's socket table: NETLINK_SOCK_DIAG, else /proc/net/tcp.
std::shared_ptr<SocketOwners> system_socket_owners();

// The owner as /proc/net/tcp (given as text) has it; the same rules as `SocketOwners::owner`.
std::optional<uid_t> owner_in_tcp_table(std::string_view table, const TcpEnds& ends);

}  // namespace velmor::platform

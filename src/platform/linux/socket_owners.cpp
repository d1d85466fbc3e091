// The owner of a TCP socket from the kernel's socket table. The sign-in listener asks this for
// every connection it accepts, so the answer must come from the kernel's own record of who
// opened the socket, never from anything the peer says.
#include "platform/socket_owners.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace velmor::platform {
namespace {

// None when the kernel has no such socket or cannot be asked; the caller then reads the table
// from /proc, which also covers a kernel without the TCP diagnostics module.
std::optional<uid_t> ask_sock_diag(const TcpEnds& ends) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The exact socket: "src" is its own end, "dst" its peer.
  request.body.id.idiag_src[0] = htonl(ends.local_address);
  request.body.id.idiag_sport = htons(ends.local_port);
  request.body.id.idiag_dst[0] = htonl(ends.remote_address);
  request.body.id.idiag_dport = htons(ends.remote_port);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t got;
    do {
      got = ::recv(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); got > 0 && NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        break;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // The kernel may fall back to a listening socket; only the exact connection counts. A
      // socket that no process holds any more (inode 0, such as one in TIME_WAIT) has no owner.
      if (found->idiag_family == AF_INET && found->id.idiag_src[0] == request.body.id.idiag_src[0] &&
          found->id.idiag_sport == request.body.id.idiag_sport &&
          found->id.idiag_dst[0] == request.body.id.idiag_dst[0] &&
          found->id.idiag_dport == request.body.id.idiag_dport && found->idiag_inode != 0) {
        owner = found->idiag_uid;
      }
      break;
    }
  }
  ::close(fd);
  return owner;
}

template <typename T>
bool parse_hex(std::string_view text, T& out) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<T>::max())
    return false;
  out = static_cast<T>(value);
  return true;
}

// "0100007F:1F90": the address as the kernel keeps it (network order read as a native word),
// then the port in host order.
bool parse_end(std::string_view text, std::uint32_t& address, std::uint16_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint32_t raw = 0;
  if (!parse_hex(text.substr(0, colon), raw) || !parse_hex(text.substr(colon + 1), port)) return false;
  address = ntohl(raw);
  return true;
}

class KernelSocketOwners final : public SocketOwners {
 public:
  std::optional<uid_t> owner(const TcpEnds& ends) override {
    if (auto found = ask_sock_diag(ends)) return found;
    std::ifstream in("/proc/net/tcp");
    std::stringstream text;
    text << in.rdbuf();
    return owner_in_tcp_table(text.str(), ends);
  }
};

}  // namespace

std::optional<uid_t> owner_in_tcp_table(std::string_view table, const TcpEnds& ends) {
  std::size_t at = table.find('\n');  // the heading line
  while (at != std::string_view::npos && at + 1 < table.size()) {
    const std::size_t next = table.find('\n', at + 1);
    std::istringstream line(
        std::string(table.substr(at + 1, next == std::string_view::npos ? next : next - at - 1)));
    at = next;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(line >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    TcpEnds seen;
    if (!parse_end(local, seen.local_address, seen.local_port) ||
        !parse_end(remote, seen.remote_address, seen.remote_port))
      continue;
    if (seen.local_address != ends.local_address || seen.local_port != ends.local_port ||
        seen.remote_address != ends.remote_address || seen.remote_port != ends.remote_port)
      continue;
    uid_t owner = 0;
    const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (error != std::errc() || end != uid.data() + uid.size() || inode == "0") return std::nullopt;
    return owner;
  }
  return std::nullopt;
}

std::shared_ptr<SocketOwners> system_socket_owners() { return std::make_shared<KernelSocketOwners>(); }

}  // namespace velmor::platform

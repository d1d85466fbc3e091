#include "platform/socket_owners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/testing/other_user.h"

namespace velmor::platform {
namespace {

sockaddr_in end_of(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  }
  return address;
}

// The ends as the socket on the far side of `fd` sees them.
TcpEnds far_side(int fd) {
  const auto mine = end_of(fd, false), theirs = end_of(fd, true);
  return {ntohl(theirs.sin_addr.s_addr), ntohs(theirs.sin_port), ntohl(mine.sin_addr.s_addr),
          ntohs(mine.sin_port)};
}

struct Loopback {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Loopback() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 8), 0);
    port = ntohs(end_of(listener, false).sin_port);
  }
  ~Loopback() { ::close(listener); }
};

TEST(SocketOwners, NamesTheUserWhoHoldsEachEnd) {
  Loopback loopback;
  auto owners = system_socket_owners();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(loopback.port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int served = ::accept(loopback.listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  EXPECT_EQ(owners->owner(far_side(served)), ::geteuid());
  EXPECT_EQ(owners->owner(far_side(client)), ::geteuid());
  auto swapped = far_side(served);
  std::swap(swapped.local_port, swapped.remote_port);
  EXPECT_EQ(owners->owner(swapped), ::geteuid()) << "the listener's side is ours too";
  swapped.local_port = static_cast<std::uint16_t>(swapped.local_port + 1);
  EXPECT_EQ(owners->owner(swapped), std::nullopt) << "no such connection";
  ::close(client);
  ::close(served);

  if (!velmor::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root and setpriv";
  auto other = std::make_unique<velmor::testing::OtherUser>(std::vector<std::string>{
      "/bin/bash", "-c",
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(loopback.port) + " && echo held && sleep 60"});
  ASSERT_EQ(other->read_line(), "held");
  const int theirs = ::accept(loopback.listener, nullptr, nullptr);
  ASSERT_GE(theirs, 0);
  EXPECT_EQ(owners->owner(far_side(theirs)), velmor::testing::kOtherUser);
  other.reset();  // killed: no process holds its end any more
  EXPECT_EQ(owners->owner(far_side(theirs)), std::nullopt);
  ::close(theirs);
}

TEST(SocketOwners, ReadsTheProcTable) {
  // 127.0.0.1:40000 -> 127.0.0.1:8080 held by uid 1000; the same ends in TIME_WAIT have no owner.
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string held =
      "   0: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 51234 1 "
      "0000000000000000 20 4 30 10 -1\n";
  const std::string gone =
      "   1: 0100007F:9C40 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
      "0000000000000000\n";
  const TcpEnds ends{INADDR_LOOPBACK, 40000, INADDR_LOOPBACK, 8080};
  EXPECT_EQ(owner_in_tcp_table(heading + held, ends), 1000u);
  EXPECT_EQ(owner_in_tcp_table(heading + gone, ends), std::nullopt);
  EXPECT_EQ(owner_in_tcp_table(heading + held, {INADDR_LOOPBACK, 8080, INADDR_LOOPBACK, 40000}),
            std::nullopt);
  EXPECT_EQ(owner_in_tcp_table(heading, ends), std::nullopt);
}

}  // namespace
}  // namespace velmor::platform

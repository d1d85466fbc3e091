#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/shell.h"
#include "util/sync.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

class InstanceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmor-instance-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    folder_ = (root_ / "com.velmor.desktop").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  std::string folder_;
};

TEST_F(InstanceFolder, FirstStartHoldsSecondHandsOverWithArgumentsAndFolder) {
  // Declared before the lock, so the listener thread never outlives what it sends to.
  Channel<SecondStart> received;
  auto first = claim_single_instance_in(folder_, {{"velmor", "--autostarted"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->lock);
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  first->lock->listen([&](SecondStart start) { received.try_send(std::move(start)); });

  for (int i = 0; i < 2; ++i) {
    auto second = claim_single_instance_in(folder_, {{"velmor", "a b", ""}, "/home/x y"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->lock);
    auto start = received.recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->cwd, "/home/x y");
    EXPECT_EQ(start->args, (std::vector<std::string>{"velmor", "a b", ""}));
  }
}

TEST_F(InstanceFolder, StartsHandedOverBeforeListeningAreKept) {
  auto first = claim_single_instance_in(folder_, {{"velmor"}, "/"});
  ASSERT_TRUE(first && first->lock);
  ASSERT_TRUE(claim_single_instance_in(folder_, {{"velmor", "early"}, "/"}));
  std::vector<std::string> seen;
  std::mutex mutex;
  first->lock->listen([&](SecondStart start) {
    std::lock_guard lock(mutex);
    seen.push_back(start.args.back());
  });
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"early"}));
}

// A same-user client that trickles a byte now and then, and one that says nothing, hold up no
// real second start.
TEST_F(InstanceFolder, ASlowClientDelaysNoSecondStart) {
  Channel<SecondStart> received;
  auto first = claim_single_instance_in(folder_, {{"velmor"}, "/"});
  ASSERT_TRUE(first && first->lock);
  first->lock->listen([&](SecondStart start) { received.try_send(std::move(start)); });

  auto connect_raw = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder_ + "/instance.sock";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const int silent = connect_raw();
  const int trickle = connect_raw();
  std::atomic<bool> done = false;
  std::thread trickler([&] {
    while (!done) {
      (void)::send(trickle, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  auto second = claim_single_instance_in(folder_, {{"velmor", "again"}, "/"});
  done = true;
  trickler.join();
  ::close(trickle);
  ::close(silent);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->lock);
  auto start = received.recv_for(std::chrono::seconds(30));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->args, (std::vector<std::string>{"velmor", "again"}));
}

TEST_F(InstanceFolder, ALeftoverSocketOfAnEndedRunIsReplaced) {
  {
    auto first = claim_single_instance_in(folder_, {{"velmor"}, "/"});
    ASSERT_TRUE(first && first->lock);
  }
  // The socket file stays behind, the lock is free: the next start is the running one.
  auto again = claim_single_instance_in(folder_, {{"velmor"}, "/"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->lock);
}

TEST_F(InstanceFolder, RefusesAFolderThatIsNotAFolder) {
  fs::create_directories(root_);
  ::symlink("/tmp", folder_.c_str());
  auto claim = claim_single_instance_in(folder_, {{"velmor"}, "/"});
  EXPECT_FALSE(claim);
}

}  // namespace
}  // namespace velmor::platform

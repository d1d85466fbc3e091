#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/testing/log_lines.h"
#include "util/testing/other_user.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

// A manual clock that also counts, for each thread, how often it was read: a second start reads
// it each time it looks at its deadline while it waits.
class WatchedClock final : public Clock {
 public:
  explicit WatchedClock(const ManualClock& inner) : inner_(inner) {}
  std::uint64_t mono_ms() const override {
    {
      std::lock_guard lock(mutex_);
      ++looks_[std::this_thread::get_id()];
    }
    return inner_.mono_ms();
  }
  UtcTime now() const override { return inner_.now(); }

  // How many threads have read the clock at least `times` times.
  int threads_that_looked(int times) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(looks_.begin(), looks_.end(), [&](const auto& t) { return t.second >= times; }));
  }

 private:
  const ManualClock& inner_;
  mutable std::mutex mutex_;
  mutable std::map<std::thread::id, int> looks_;
};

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

// A same-user process that holds more silent connections than the instance serves at once: the
// log gets one line for them, not one for each.
TEST_F(InstanceFolder, ClientsBeyondTheLimitAreOneLogLine) {
  velmor::testing::LogLines log;
  auto first = claim_single_instance_in(folder_, {{"velmor"}, "/"});
  ASSERT_TRUE(first && first->lock);
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder_ + "/instance.sock";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    clients.push_back(fd);
  }
  // The four beyond the sixteen served are closed as they come.
  auto closed = [&] {
    int count = 0;
    for (int fd : clients) {
      pollfd p{fd, POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++count;
    }
    return count;
  };
  for (int i = 0; i < 400 && closed() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(closed(), 4);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "a second start could not be read"), 1);
  for (int fd : clients) ::close(fd);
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

TEST_F(InstanceFolder, RefusesWhatIsNotAPrivateFolderOfOurs) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a link", [](const std::string& at) { ::symlink("/tmp", at.c_str()); }},
      {"a FIFO", [](const std::string& at) { ::mkfifo(at.c_str(), 0666); }},
      {"a file", [](const std::string& at) { std::ofstream(at) << "x"; }},
      {"a folder of another user",
       [](const std::string& at) {
         ::mkdir(at.c_str(), 0777);
         ::chown(at.c_str(), velmor::testing::kOtherUser, velmor::testing::kOtherUser);
       }},
  };
  for (const auto& c : cases) {
    if (std::string(c.what) == "a folder of another user" && ::geteuid() != 0) continue;
    fs::remove_all(folder_);
    c.make(folder_);
    EXPECT_FALSE(claim_single_instance_in(folder_, {{"velmor"}, "/"})) << c.what;
  }
}

// Without a runtime folder the socket goes into the given private folder, never into a shared
// one: another user who made the old /tmp name first, here as a FIFO, changes nothing.
TEST_F(InstanceFolder, WithoutARuntimeFolderThePrivateFolderServes) {
  const std::string app_id = "velmor-test-" + std::to_string(::getpid());
  const std::string shared = "/tmp/" + app_id + "-" + std::to_string(::getuid());
  if (velmor::testing::can_run_as_other_user()) {
    velmor::testing::OtherUser squatter({"/usr/bin/mkfifo", shared});
    squatter.finish();
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  // Long enough that the socket's path does not fit a socket address.
  const fs::path private_folder = root_ / std::string(120, 's') / "com.velmor.desktop" / "instance";
  Channel<SecondStart> received;
  auto first = claim_single_instance(app_id, private_folder, {{"velmor"}, "/"});
  ::unlink(shared.c_str());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->lock);
  first->lock->listen([&](SecondStart start) { received.try_send(std::move(start)); });
  for (const auto& folder : {private_folder, private_folder.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_TRUE(fs::exists(private_folder / "instance.sock"));

  auto second = claim_single_instance(app_id, private_folder, {{"velmor", "again"}, "/"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->lock);
  auto start = received.recv_for(std::chrono::seconds(30));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->args.back(), "again");

  EXPECT_FALSE(claim_single_instance(app_id, {}, {{"velmor"}, "/"})) << "no safe place, no start";
}

// The running instance is stopped (SIGSTOP): more second starts than its queue holds come at
// once, and every one ends at its deadline instead of waiting in connect.
TEST_F(InstanceFolder, SecondStartsOfAStoppedInstanceEndAtTheirDeadline) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{holder};
  if (holder == 0) {
    // Gone with the test, even stopped, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto claim = claim_single_instance_in(folder_, {{"velmor"}, "/"});
    const char mark = claim && claim->lock ? 'y' : 'n';
    (void)!::write(ready[1], &mark, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char mark = 0;
  ASSERT_EQ(::read(ready[0], &mark, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(mark, 'y');
  ASSERT_EQ(::kill(holder, SIGSTOP), 0);
  // kill() only queues the stop: until the holder's main thread is scheduled and stops the
  // others, its serving thread goes on answering. The parent hears of the stop once every thread
  // has stopped.
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));

  ManualClock manual(1'000);
  WatchedClock clock(manual);
  constexpr int kStarts = 40;
  std::atomic<int> ended{0}, failed{0};
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&] {
      auto claim = claim_single_instance_in(folder_, {{"velmor"}, "/"}, clock);
      if (!claim) ++failed;
      ++ended;
    });
  }
  // Some wait for the answer, the rest find the queue full; none ends before its deadline. A start
  // that has looked at the clock a few times is in one of those waits.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       clock.threads_that_looked(3) < kStarts && ended.load() == 0 &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(clock.threads_that_looked(3), kStarts);
  EXPECT_EQ(ended.load(), 0);
  // A start that began late took its deadline from the clock as it was then: the clock moves on
  // until every start has met its own.
  while (ended.load() < kStarts) {
    manual.advance(std::chrono::milliseconds(5'000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(failed.load(), kStarts);
}

// One program per data folder: the lock is made 0600 with its missing folders, a second taker
// is told it is held, and once let go the next one takes it.
TEST_F(InstanceFolder, TheDataFolderIsLockedByOneHolderAtATime) {
  const fs::path data = root_ / "share" / "com.velmor.desktop";
  const mode_t before = ::umask(0);
  auto first = lock_data_folder(data);
  ::umask(before);
  ASSERT_TRUE(first) << first.error().detail;
  struct stat st {};
  ASSERT_EQ(::stat((data / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& folder : {data, data.parent_path()}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  auto second = lock_data_folder(data);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, DataFolderLockError::Kind::held) << second.error().detail;
  first->reset();
  EXPECT_TRUE(lock_data_folder(data));
}

// The lock goes with its process however it ends, SIGKILL included, and a program started after
// that is the one that holds it.
TEST_F(InstanceFolder, TheDataFolderLockGoesWithAKilledHolder) {
  const fs::path data = root_ / "com.velmor.desktop";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto lock = lock_data_folder(data);
    const char mark = lock ? 'y' : 'n';
    (void)!::write(ready[1], &mark, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char mark = 0;
  const bool told = ::read(ready[0], &mark, 1) == 1;
  ::close(ready[0]);
  auto while_held = lock_data_folder(data);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(told && mark == 'y');
  ASSERT_FALSE(while_held);
  EXPECT_EQ(while_held.error().kind, DataFolderLockError::Kind::held);
  EXPECT_TRUE(lock_data_folder(data)) << "the killed holder's lock stayed";
}

// What stands in the lock file's place is never followed or waited on; a lock file that is there
// still serves when the folder cannot be written to.
TEST_F(InstanceFolder, TheDataFolderLockIsAFileOfItsOwn) {
  const fs::path data = root_ / "com.velmor.desktop";
  const fs::path elsewhere = root_ / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link", [&] { ::symlink(elsewhere.c_str(), (data / "instance.lock").c_str()); }},
      {"a FIFO", [&] { ::mkfifo((data / "instance.lock").c_str(), 0600); }},
      {"a folder", [&] { fs::create_directory(data / "instance.lock"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(data);
    fs::create_directories(data);
    c.make();
    auto lock = lock_data_folder(data);
    ASSERT_FALSE(lock) << c.what;
    EXPECT_EQ(lock.error().kind, DataFolderLockError::Kind::unavailable) << c.what;
    EXPECT_FALSE(fs::exists(elsewhere)) << c.what;
  }

  // A read-only mount over the folder, in a mount namespace of a child's own.
  fs::remove_all(data);
  ASSERT_TRUE(lock_data_folder(data));
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char mark = 's';  // skipped: no mount namespace here
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(nullptr, data.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
      auto first = lock_data_folder(data);
      auto second = lock_data_folder(data);
      mark = first && !second && second.error().kind == DataFolderLockError::Kind::held ? 'y' : 'n';
    }
    (void)!::write(told[1], &mark, 1);
    ::_exit(0);
  }
  ::close(told[1]);
  char mark = 0;
  EXPECT_EQ(::read(told[0], &mark, 1), 1);
  ::close(told[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(mark, 'n') << "the lock file of a read-only data folder did not keep a second taker out";
}

}  // namespace
}  // namespace velmor::platform

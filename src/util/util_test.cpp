#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include "util/sha256.h"
#include "util/thread.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/thread.h"
#include "util/thread_pool.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;

std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("velmor-util-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(SystemClock, MonoNeverDecreasesAndNowIsUtcToday) {
  SystemClock clock;
  auto previous = clock.mono_ms();
  for (int i = 0; i < 1000; ++i) {
    auto current = clock.mono_ms();
    EXPECT_GE(current, previous);
    previous = current;
  }
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  EXPECT_NEAR(static_cast<double>(clock.mono_ms()), boot.tv_sec * 1000.0 + boot.tv_nsec / 1e6, 50.0);
  const auto wall = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(clock.now() - std::chrono::time_point_cast<UtcTicks>(wall)), 1s);
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(1000, UtcTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(clock.mono_ms(), 1000u);
  clock.advance(250ms);
  EXPECT_EQ(clock.mono_ms(), 1250u);
  EXPECT_EQ(clock.now(), UtcTime(std::chrono::seconds(1'700'000'000) + 250ms));
  clock.set_mono_ms(5);
  EXPECT_EQ(clock.mono_ms(), 5u);
}

TEST(Channel, BoundedTrySendDropsWhenFull) {
  Channel<int> channel(2);
  EXPECT_TRUE(channel.try_send(1));
  EXPECT_TRUE(channel.try_send(2));
  EXPECT_FALSE(channel.try_send(3));
  EXPECT_EQ(channel.try_recv(), 1);
  EXPECT_TRUE(channel.try_send(4));
  EXPECT_EQ(channel.try_recv(), 2);
  EXPECT_EQ(channel.try_recv(), 4);
  EXPECT_EQ(channel.try_recv(), std::nullopt);
}

TEST(Channel, UnboundedRecvForTimesOutAndCloseWakes) {
  Channel<int> channel;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(channel.try_send(i));
  EXPECT_EQ(channel.size(), 1000u);
  Channel<int> empty;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(empty.recv_for(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    empty.close();
  });
  EXPECT_EQ(empty.recv(), std::nullopt);
  closer.join();
  EXPECT_FALSE(empty.try_send(1));
}

TEST(Channel, ManyProducersLoseNothing) {
  Channel<int> channel;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 500; ++i) channel.send(p * 1000 + i);
    });
  }
  std::set<int> seen;
  while (seen.size() < 2000) {
    auto value = channel.recv_for(1s);
    ASSERT_TRUE(value);
    seen.insert(*value);
  }
  for (auto& t : producers) t.join();
}

TEST(Reply, TimesOutThenAnswersOnce) {
  Reply<int> reply;
  EXPECT_EQ(reply.wait_for(20ms), std::nullopt);
  std::thread answer([copy = reply] { copy.set(7); });
  EXPECT_EQ(reply.wait_for(1s), 7);
  answer.join();
  EXPECT_FALSE(reply.set(8));
  EXPECT_EQ(reply.wait_for(0ms), 7);
}

TEST(Notify, KeepsOnePermit) {
  Notify notify;
  std::stop_source stop;
  notify.notify();
  notify.notify();
  EXPECT_TRUE(notify.wait_for(stop.get_token(), 0ms));
  EXPECT_FALSE(notify.wait_for(stop.get_token(), 10ms));
  stop.request_stop();
  EXPECT_FALSE(notify.wait(stop.get_token()));
}


TEST(Notify, WaitAnyTakesOneReadyNoticeAtRandom) {
  Notify a, b;
  std::array<Notify*, 2> both{&a, &b};
  std::stop_source stop;
  EXPECT_EQ(take_any(both), std::nullopt);
  EXPECT_EQ(wait_any(stop.get_token(), 5ms, std::span<Notify* const>(both)), std::nullopt);

  b.notify();
  EXPECT_EQ(take_any(both), 1u);
  EXPECT_FALSE(b.take()) << "the permit was taken";

  // With both ready each is picked some of the time; the one not picked keeps its permit.
  std::set<std::size_t> picked;
  for (int i = 0; i < 200 && picked.size() < 2; ++i) {
    a.notify();
    b.notify();
    auto first = take_any(both);
    ASSERT_TRUE(first);
    picked.insert(*first);
    EXPECT_EQ(take_any(both), 1 - *first);
  }
  EXPECT_EQ(picked.size(), 2u);

  // A notice rung from another thread ends the wait; a stop ends it without a notice.
  std::thread ringer([&] {
    std::this_thread::sleep_for(20ms);
    a.notify();
  });
  EXPECT_EQ(wait_any(stop.get_token(), 60s, std::span<Notify* const>(both)), 0u);
  ringer.join();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(wait_any(stop.get_token(), 60s, std::span<Notify* const>(both)), std::nullopt);
  stopper.join();
}
// Every wait ends on its stop, whether the stop came before the wait or while it waits.
TEST(Sync, AStopEndsEveryWait) {
  Channel<int> empty;
  Channel<int> full(1);
  ASSERT_TRUE(full.try_send(1));
  Notify notice;
  struct Case {
    const char* name;
    std::function<bool(std::stop_token)> wait;  // whether it got what it waited for
  };
  const std::vector<Case> cases{
      {"recv", [&](std::stop_token s) { return empty.recv(s).has_value(); }},
      {"recv_for", [&](std::stop_token s) { return empty.recv_for(60s, s).has_value(); }},
      {"send to a full channel", [&](std::stop_token s) { return full.send(2, s); }},
      {"Notify::wait", [&](std::stop_token s) { return notice.wait(s); }},
      {"Notify::wait_for", [&](std::stop_token s) { return notice.wait_for(s, 60s); }},
  };
  for (const auto& c : cases) {
    std::stop_source before;
    before.request_stop();
    EXPECT_FALSE(c.wait(before.get_token())) << c.name << ", stopped before the wait";
    std::stop_source during;
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      during.request_stop();
    });
    EXPECT_FALSE(c.wait(during.get_token())) << c.name << ", stopped while it waits";
    stopper.join();
  }
  EXPECT_EQ(full.try_recv(), 1) << "a stopped send leaves the channel as it was";
}

// A wait that ends just as its stop comes: the stop's wake-up may still be on its way while the
// waiter leaves, and neither may wait for the other.
TEST(Sync, AWaitEndingAsItsStopComesLeavesWithoutWaitingForIt) {
  for (int round = 0; round < 20000; ++round) {
    std::stop_source stop;
    Notify notice;
    Channel<int> channel;
    std::thread other([&] {
      notice.notify();
      (void)channel.try_send(round);
      stop.request_stop();
    });
    (void)notice.wait(stop.get_token());
    (void)channel.recv_for(60s, stop.get_token());
    other.join();
  }
}

TEST(NamedThread, NamesCatchesAndJoins) {
  std::string seen_name;
  NamedThread named("velmor-call-worker-long-name", [&](std::stop_token) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen_name = name;
    throw std::runtime_error("boom");
  });
  EXPECT_TRUE(named.join_for(2s));
  EXPECT_EQ(seen_name, "velmor-call-wor");  // 15 bytes
  EXPECT_TRUE(named.finished());

  NamedThread waits("waiter", [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(waits.stop_and_join(2s));
}

TEST(NamedThread, LeavesBehindAThreadThatDoesNotEnd) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  NamedThread stuck("stuck", [release](std::stop_token) {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  // Answering at all shows it did not wait for the thread, which runs until released below.
  EXPECT_FALSE(stuck.stop_and_join(50ms));
  EXPECT_FALSE(stuck.joinable());
  release->store(true);
}

TEST(ThreadPool, RunsEverySubmittedJob) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool("pool", 3);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.submit([&] { ran.fetch_add(1); }));
    pool.submit([] { throw std::runtime_error("a failing job does not end the pool"); });
    pool.shutdown();
    EXPECT_FALSE(pool.submit([] {}));
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(ReplaceFile, WritesPrivateFileAndReplaces) {
  auto dir = fresh_dir("replace");
  auto target = dir / "prefs.json";
  ASSERT_TRUE(replace_file(target, "one", {.fsync = true}));
  ASSERT_TRUE(replace_file(target, "two"));
  EXPECT_EQ(read_file(target).value(), "two");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST(ReplaceFile, FailedRenameKeepsOldFileAndRemovesTemporary) {
  auto dir = fresh_dir("rename");
  auto target = dir / "facts.json";
  ASSERT_TRUE(replace_file(target, "old"));
  ReplaceOptions failing;
  failing.rename_fn = [](int, const char*, const char*) {
    errno = EIO;
    return -1;
  };
  auto result = replace_file(target, "new", failing);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("could not replace"), std::string::npos);
  EXPECT_EQ(read_file(target).value(), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST(ReplaceFile, DoesNotFollowALinkAtTheTemporaryName) {
  // The temporary name is new every time; even a planted link is never written through.
  auto dir = fresh_dir("link");
  auto outside = dir / "outside";
  std::ofstream(outside) << "keep";
  ASSERT_TRUE(replace_file(dir / "t", "x"));
  EXPECT_EQ(read_file(outside).value(), "keep");
}

// A kill between the write and the rename leaves the temporary file behind. Those of an earlier run
// go at the next start; one this run is writing, and files of other names, stay.
TEST(ReplaceFile, TemporaryFilesOfAnEarlierRunAreRemoved) {
  auto dir = fresh_dir("stale");
  ReplaceOptions killed_before_rename;
  killed_before_rename.rename_fn = [](int, const char*, const char*) { return 0; };
  ASSERT_TRUE(replace_file(dir / "facts.json", "old run", killed_before_rename));
  std::filesystem::path stale;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) stale = entry.path();
  ASSERT_TRUE(is_temporary_name(stale.filename().string())) << stale;
  std::filesystem::last_write_time(stale,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(replace_file(dir / "prefs.json", "this run", killed_before_rename));
  std::ofstream(dir / ".notes.tmp-0badc0de.txt") << "x";
  std::ofstream(dir / "facts.json") << "x";
  for (const auto& name : {".notes.tmp-0badc0de.txt", "facts.json"}) {
    std::filesystem::last_write_time(dir / name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }

  EXPECT_EQ(remove_stale_temporary_files(dir), 1u);
  EXPECT_FALSE(std::filesystem::exists(stale));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!is_temporary_name(entry.path().filename().string())) left.push_back(entry.path().filename());
  }
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".notes.tmp-0badc0de.txt", "facts.json"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3) << "this run's file stays";
  EXPECT_EQ(remove_stale_temporary_files(dir / "missing"), 0u);
}

TEST(ReplaceFile, StaleTemporariesOfOneTargetLeaveOtherProgramsNamesAlone) {
  // A shared folder (the desktop's autostart folder) holds other programs' files of the same form.
  auto dir = fresh_dir("stale-target");
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto* name : {".com.velmor.desktop.desktop.tmp-0badc0de", ".other.desktop.tmp-0badc0de"}) {
    std::ofstream(dir / name) << "x";
    std::filesystem::last_write_time(dir / name, old);
  }
  EXPECT_TRUE(is_temporary_name(".com.velmor.desktop.desktop.tmp-0badc0de", "com.velmor.desktop.desktop"));
  EXPECT_FALSE(is_temporary_name(".other.desktop.tmp-0badc0de", "com.velmor.desktop.desktop"));
  EXPECT_EQ(remove_stale_temporary_files(dir, "com.velmor.desktop.desktop"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / ".com.velmor.desktop.desktop.tmp-0badc0de"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".other.desktop.tmp-0badc0de"));
}

// What stands in a file's place decides the answer, and nothing makes the reader wait or grow
// without bound: a FIFO with no writer, a link to an endless device, a file above the limit.
TEST(ReadRegularFile, RefusesWhatIsNoSmallRegularFile) {
  auto dir = fresh_dir("read");
  std::ofstream(dir / "small") << "12345";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_symlink(dir / "small", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::size_t limit;
    std::optional<ReadFault> fault;
  };
  for (const auto& c :
       {Case{"small", 5, std::nullopt}, Case{"link", 5, std::nullopt}, Case{"small", 4, ReadFault::too_large},
        Case{"fifo", 5, ReadFault::not_regular}, Case{"zero", 5, ReadFault::not_regular},
        Case{"folder", 5, ReadFault::failed}, Case{"absent", 5, ReadFault::missing}}) {
    auto read = read_regular_file(dir / c.name, c.limit);
    if (!c.fault) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text;
      EXPECT_EQ(*read, "12345") << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().fault, *c.fault) << c.name << ": " << read.error().text;
    }
  }

  // Inside a held folder no link is followed, not even one to a small regular file.
  const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (const auto& c : {Case{"small", 5, std::nullopt}, Case{"link", 5, ReadFault::not_regular},
                        Case{"small", 4, ReadFault::too_large}, Case{"fifo", 5, ReadFault::not_regular},
                        Case{"zero", 5, ReadFault::not_regular}, Case{"folder", 5, ReadFault::failed},
                        Case{"absent", 5, ReadFault::missing}}) {
    auto read = read_regular_file_at(folder.get(), c.name, c.limit);
    if (!c.fault) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text;
      EXPECT_EQ(*read, "12345") << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().fault, *c.fault) << c.name << " in a held folder: " << read.error().text;
    }
  }
}

// The data folder swapped for a link to another folder after its first use: what is written below
// it stays in the folder first opened, and no folder below it is reached through a link.
TEST(HeldFolder, NothingIsWrittenThroughALinkSwappedIntoItsPlaceOrBelowIt) {
  const auto dir = fresh_dir("held");
  const auto other = fresh_dir("held-other");
  const auto data = dir / "data";
  HeldFolder held(data);
  auto first = held.open("queue/meeting");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(replace_file_at(first->get(), "facts.json", "one"));
  EXPECT_EQ(read_file(data / "queue" / "meeting" / "facts.json").value(), "one");

  // The data folder moved away and a link to the other folder put in its place.
  std::filesystem::rename(data, dir / "moved");
  std::filesystem::create_directory_symlink(other, data);
  auto after_swap = held.open("queue/meeting");
  ASSERT_TRUE(after_swap) << after_swap.error();
  ASSERT_TRUE(replace_file_at(after_swap->get(), "facts.json", "two"));
  EXPECT_EQ(read_file(dir / "moved" / "queue" / "meeting" / "facts.json").value(), "two");
  EXPECT_TRUE(std::filesystem::is_empty(other)) << "written through the link";

  // A meeting folder swapped for a link below the held folder is refused.
  std::filesystem::rename(dir / "moved" / "queue" / "meeting", dir / "meeting-moved");
  std::filesystem::create_directory_symlink(other, dir / "moved" / "queue" / "meeting");
  auto below = held.open("queue/meeting");
  ASSERT_FALSE(below);
  EXPECT_NE(below.error().find("a link or a file is in its place"), std::string::npos) << below.error();

  // A folder it did not make keeps its mode: holding /tmp must not close it to everybody.
  ASSERT_EQ(::chmod(other.c_str(), 01777), 0);
  HeldFolder shared(other);
  ASSERT_TRUE(shared.open());
  struct stat info {};
  ASSERT_EQ(::stat(other.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 01777u);

  // Once the held folder is gone, what stands at the path is taken, but never a link.
  std::filesystem::remove_all(dir / "moved");
  EXPECT_FALSE(held.open()) << "the link in the data folder's place was followed";
  std::filesystem::remove(data);
  auto fresh = held.open("queue");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(data / "queue")));
  EXPECT_TRUE(std::filesystem::is_empty(other));
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(other);
}

TEST(NarrowPrivateTree, NarrowsOwnFoldersAndFilesWithoutFollowingLinks) {
  auto dir = fresh_dir("narrow");
  auto outside = fresh_dir("narrow-outside");
  const auto data = dir / "data";
  std::filesystem::create_directories(data / "queue" / "m1");
  std::ofstream(data / "prefs.json") << "{}";
  std::ofstream(data / "queue" / "m1" / "facts.json") << "{}";
  std::ofstream(outside / "shared.txt") << "x";
  std::filesystem::create_symlink(outside / "shared.txt", data / "link");
  std::filesystem::create_directory_symlink(outside, data / "folder-link");
  ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0644), 0);
  for (const auto& p : {data, data / "queue", data / "queue" / "m1"}) ::chmod(p.c_str(), 0755);
  for (const auto& p : {data / "prefs.json", data / "queue" / "m1" / "facts.json", outside / "shared.txt"})
    ::chmod(p.c_str(), 0644);
  ::chmod((data / "queue" / "m1" / "facts.json").c_str(), 0640);
  ::chmod(outside.c_str(), 0755);

  narrow_private_tree(data);

  auto mode = [](const std::filesystem::path& p) {
    struct stat info {};
    ::lstat(p.c_str(), &info);
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data / "queue"), 0700u);
  EXPECT_EQ(mode(data / "queue" / "m1"), 0700u);
  EXPECT_EQ(mode(data / "prefs.json"), 0600u);
  EXPECT_EQ(mode(data / "queue" / "m1" / "facts.json"), 0600u);
  EXPECT_EQ(mode(data / "fifo"), 0644u) << "only folders and files are touched";
  EXPECT_EQ(mode(outside / "shared.txt"), 0644u) << "a link is not followed";
  EXPECT_EQ(mode(outside), 0755u) << "a link to a folder is not followed";

  // A data folder that is itself a link is left as it is.
  std::filesystem::create_directory_symlink(outside, dir / "linked-data");
  narrow_private_tree(dir / "linked-data");
  EXPECT_EQ(mode(outside), 0755u);
}

// Another user's entries in the tree are not the program's to change.
TEST(NarrowPrivateTree, LeavesAnotherOwnersEntriesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  auto dir = fresh_dir("narrow-owner");
  std::ofstream(dir / "theirs") << "x";
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  ::chmod((dir / "theirs").c_str(), 0644);
  narrow_private_tree(dir);
  struct stat info {};
  ::lstat((dir / "theirs").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(CreatePrivateDirs, MakesMissingFoldersPrivate) {
  auto dir = fresh_dir("dirs");
  ASSERT_TRUE(create_private_dirs(dir / "a" / "b"));
  ASSERT_TRUE(create_private_dirs(dir / "a" / "b"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(create_private_dirs(dir / "file" / "c"));
}

TEST(Uuid, IsVersionFourAndLowerCase) {
  std::set<std::string> seen;
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(is_lower_uuid(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  for (const char* bad : {"", "../../etc", "0F0E0D0C-0000-4000-8000-000000000000",
                          "0f0e0d0c-0000-4000-8000-00000000000", "0f0e0d0c00000-4000-8000-000000000000"}) {
    EXPECT_FALSE(is_lower_uuid(bad)) << bad;
  }
}

TEST(Quoting, JsonStringsAndMessagesEscapeTheirOwnWays) {
  struct Case {
    std::string in;
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")", R"("say \"hi\" \\ now")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")", R"("a\tb\nc\rd")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")", R"("nul\0end")"},
      {"\x1b[0m\b\f", R"("\u001b[0m\b\f")", R"("\u{1b}[0m\u{8}\u{c}")"},
      {"del\x7f", "\"del\x7f\"", R"("del\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quoted(c.in), c.json) << c.json;
    EXPECT_EQ(quoted_for_message(c.in), c.message) << c.message;
  }
}

TEST(Utf8, ValidationAndLossyConversion) {
  struct Case {
    std::string in;
    std::optional<std::size_t> first_bad;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", std::nullopt, "plain"},
      {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", std::nullopt, "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"},
      {"a\xFF" "b", 1, "a" + fffd + "b"},
      {"\xC0\xAF", 0, fffd + fffd},             // overlong
      {"\xED\xA0\x80", 0, fffd + fffd + fffd},  // surrogate
      {"\xF0\x9F\x98", 0, fffd},                // cut short: one replacement
      {"\xF4\x90\x80\x80", 0, fffd + fffd + fffd + fffd},
      {"\xE2\x82\xAC", std::nullopt, "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.in), c.first_bad) << c.lossy;
    EXPECT_EQ(to_utf8_lossy(c.in), c.lossy);
  }
}

// The validator takes ASCII a word or two at a time and a short tail a byte at a time: a bad byte,
// or a good sequence, is found wherever it falls against those steps.
TEST(Utf8, ABadByteIsFoundWhereverItFallsInLongerText) {
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      std::string text(size, 'a');
      text[at] = '\xFF';
      EXPECT_EQ(first_invalid_utf8(text), at) << size << " " << at;
      if (at + 2 <= size) {
        text.replace(at, 2, "\xC3\xA9");
        EXPECT_EQ(first_invalid_utf8(text), std::nullopt) << size << " " << at;
        // Cut short at the end.
        if (at + 2 == size) {
          EXPECT_EQ(first_invalid_utf8(text.substr(0, size - 1)), at) << size;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

TEST(Sha256, StreamsAndWritesLowerHex) {
  EXPECT_EQ(hex_lower(Sha256::of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 pieces;
  pieces.update(std::string_view("ab"));
  pieces.update(std::string_view("c"));
  EXPECT_EQ(hex_lower(pieces.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ThreadNice, LowersOnlyTheCallingThread) {
  const int before = ::getpriority(PRIO_PROCESS, 0);
  int inside = -100;
  std::thread([&] {
    EXPECT_EQ(set_current_thread_nice(before + 1), 0);
    inside = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  }).join();
  EXPECT_EQ(inside, before + 1);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);
}

}  // namespace
}  // namespace velmor

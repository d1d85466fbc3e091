// The credential store on a real gnome-keyring: the harness starts a private D-Bus session and an
// unlocked gnome-keyring with HOME and the XDG folders in a temp folder. The test writes an entry,
// locks the keyring as its user would, kills the daemon by its pid and starts it again locked, as
// the session bus does after a crash, and unlocks it with its password. A locked keyring must read
// as a failure, never as "no entry", and every change must reach a watcher. The harness stops what
// it started by pid and removes the folder.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/credentials.h"
#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/keyring.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "com.velmor.desktop";
constexpr const char* kEntry = "refresh:e2e-install";

// The watcher's signals arrive on the default main context, which this test turns by hand.
bool eventually_turning(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return e2e::eventually(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return condition();
      },
      limit);
}

TEST(SecretServiceKeyring, ALockedKeyringIsAReadFailureUntilItIsOpenAgain) {
  e2e::Scenario scenario(e2e::ScenarioOptions{.dbus = true, .keyring = true});
  ASSERT_TRUE(scenario.ok()) << scenario.failure();
  auto store = platform::secret_service_credentials();
  ASSERT_TRUE(store->write(kService, kEntry, "rt-secret"));
  auto read = store->read(kService, kEntry);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::optional<std::string>("rt-secret"));
  auto missing = store->read(kService, "refresh:another-install");
  ASSERT_TRUE(missing) << "an entry that does not exist is none, not a failure: " << missing.error();
  EXPECT_EQ(*missing, std::nullopt);

  std::atomic<int> changes{0};
  auto watching = store->watch([&] { changes.fetch_add(1); });
  ASSERT_TRUE(watching);

  struct Turn {
    const char* what;
    std::function<bool()> lock;
  };
  for (const auto& turn : {Turn{"locked by its user", [] { return e2e::lock_keyring().empty(); }},
                           Turn{"killed and started again locked", [&] {
                                  return scenario.kill_keyring() && scenario.restart_keyring(false);
                                }}}) {
    SCOPED_TRACE(turn.what);
    const int before = changes.load();
    ASSERT_TRUE(turn.lock()) << scenario.failure();
    ASSERT_EQ(e2e::keyring_locked(), std::optional<bool>(true));
    EXPECT_TRUE(eventually_turning([&] { return changes.load() > before; }, 10s)) << "no change was seen";
    auto locked = store->read(kService, kEntry);
    ASSERT_FALSE(locked) << "a locked keyring read as " << (*locked ? **locked : std::string("no entry"));
    EXPECT_NE(locked.error().find("locked"), std::string::npos) << locked.error();

    const int before_unlock = changes.load();
    ASSERT_EQ(e2e::unlock_keyring(e2e::keyring_password()), "");
    EXPECT_TRUE(eventually_turning([&] { return changes.load() > before_unlock; }, 10s))
        << "the unlock was not seen";
    auto open = store->read(kService, kEntry);
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(*open, std::optional<std::string>("rt-secret"));
  }
}

}  // namespace
}  // namespace velmor

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/account.h"
#include "runtime/policy.h"
#include "runtime/seen.h"
#include "runtime/temp_dir_for_tests.h"
#include "settings/prefs.h"
#include "util/clock.h"

namespace velmor::runtime {
namespace {
namespace fs = std::filesystem;
using formats::RecordMode;

using testing::TempDir;

TEST(EffectiveMode, ManualUntilSettingsKnownAndFirstRunDone) {
  struct Case {
    bool settings_known;
    bool first_run_done;
    RecordMode stored;
    RecordMode want;
  };
  for (auto c : {Case{false, false, RecordMode::auto_, RecordMode::manual},
                 {false, true, RecordMode::auto_, RecordMode::manual},
                 {true, false, RecordMode::auto_, RecordMode::manual},
                 {true, true, RecordMode::auto_, RecordMode::auto_},
                 {true, true, RecordMode::ask, RecordMode::ask},
                 {true, true, RecordMode::manual, RecordMode::manual}}) {
    PolicyState p;
    p.settings_known = c.settings_known;
    p.first_run_done = c.first_run_done;
    p.record_mode = c.stored;
    EXPECT_EQ(effective_mode(p), c.want)
        << c.settings_known << c.first_run_done << static_cast<int>(c.stored);
    EXPECT_EQ(policy_inputs(p).mode, c.want);
  }
}

std::vector<formats::SeenApp> apps(int from, int count) {
  std::vector<formats::SeenApp> out;
  for (int i = from; i < from + count; ++i)
    out.push_back({"app" + std::to_string(i), "App " + std::to_string(i)});
  return out;
}

TEST(SeenStore, KeepsAtMostFortyAndSkipsKnownIds) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  struct Case {
    int stored;
    std::vector<formats::SeenApp> candidates;
    bool grew;
    std::size_t size;
  };
  for (const auto& c : {Case{40, apps(100, 1), false, 40}, Case{39, apps(100, 3), true, 40},
                        Case{2, apps(0, 2), false, 2}, Case{0, {{"x", "X"}, {"x", "Other name"}}, true, 1}}) {
    seen::SeenStore store(dir.file(), clock, apps(0, c.stored));
    fs::remove(dir.file());
    EXPECT_EQ(store.save(c.candidates), c.grew) << c.stored;
    EXPECT_EQ(store.apps().size(), c.size) << c.stored;
    // Nothing added means nothing written.
    EXPECT_EQ(fs::exists(dir.file()), c.grew) << c.stored;
    if (c.grew) {
      auto prefs = settings::prefs::load_or_default(dir.file(), *clock);
      ASSERT_TRUE(prefs);
      EXPECT_EQ(prefs->seen_apps, store.apps());
    }
  }
  auto loaded = seen::load_store(dir.file(), clock);
  EXPECT_EQ(loaded->apps().size(), 1u);
}

formats::StoredAccount stored(std::string workspace = "Acme") {
  return {"u1", "Dana", "dana@example.com", "en", "w1", std::move(workspace), "member", "d1"};
}

account::AccountInfo signed_in(std::string workspace = "Acme") {
  return account::info_from(stored(std::move(workspace)));
}

TEST(AccountStore, WritesOnlyWhenTheAccountChanges) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  {
    account::AccountStore store(dir.file(), clock, std::nullopt);
    store.forget();
    EXPECT_FALSE(fs::exists(dir.file())) << "forgetting nothing writes nothing";
  }
  {
    account::AccountStore store(dir.file(), clock, stored());
    account::sync_from_session(store, signed_in(), false);
    EXPECT_FALSE(fs::exists(dir.file())) << "the same account writes nothing";
    account::sync_from_session(store, signed_in("Acme Labs"), false);
    ASSERT_TRUE(fs::exists(dir.file()));
    EXPECT_EQ(account::load_store(dir.file(), clock)->current(), stored("Acme Labs"));
    // Signed out by the user: the account is still remembered.
    account::sync_from_session(store, std::nullopt, false);
    EXPECT_TRUE(store.current());
    account::sync_from_session(store, std::nullopt, true);
    EXPECT_FALSE(store.current());
    EXPECT_FALSE(account::load_store(dir.file(), clock)->current());
  }
}

TEST(AccountStore, RememberedLocaleGivesTheLanguage) {
  struct Case {
    const char* locale;
    formats::Language want;
  };
  for (auto c : {Case{"ar-SA", formats::Language::ar},
                 {"AR-eg", formats::Language::ar},
                 {"en-US", formats::Language::en},
                 {"a", formats::Language::en},
                 {"", formats::Language::en}}) {
    auto s = stored();
    s.locale = c.locale;
    account::AccountStore store(std::nullopt, std::make_shared<ManualClock>(), s);
    auto info = account::info(store, std::nullopt);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->language, c.want) << c.locale;
  }
  account::AccountStore empty(std::nullopt, std::make_shared<ManualClock>(), std::nullopt);
  EXPECT_FALSE(account::info(empty, std::nullopt));
  EXPECT_EQ(account::info(empty, signed_in()), signed_in());
}

TEST(AccountStore, FailedWriteKeepsTheNewValue) {
  TempDir dir;
  // A folder where the file should be: the write fails.
  fs::create_directories(dir.file());
  account::AccountStore store(dir.file(), std::make_shared<ManualClock>(), std::nullopt);
  store.remember(stored());
  EXPECT_EQ(store.current(), stored());
}

}  // namespace
}  // namespace velmor::runtime

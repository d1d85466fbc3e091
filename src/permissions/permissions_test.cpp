#include "permissions/permissions.h"

#include <gtest/gtest.h>

#include "util/testing/log_lines.h"

namespace velmor::permissions {
namespace {

using formats::AttentionCode;
using S = PermissionState;
using V = std::optional<std::string>;

TEST(Consent, FromValues) {
  struct Case {
    V machine, user, unpackaged;
    PermissionState want;
  };
  const V none;
  const Case cases[] = {
      {none, none, none, S::granted},
      {V("Allow"), V("Deny"), none, S::denied},
      {V("deny"), V("allow"), none, S::denied},
      {V("DENY"), V("maybe"), none, S::denied},
      {V("maybe"), none, V(" dEnY\t"), S::denied},
      {V(" Allow "), V("\u00a0ALLOW\u3000"), V("allow"), S::granted},
      {V("allow"), V("prompt"), none, S::unknown},
      {none, V("allow"), V("yes"), S::unknown},
      {V(""), none, none, S::unknown},
      {V(" \t "), V("allow"), none, S::unknown},
      {V(" "), V("Deny"), none, S::denied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consent_from_values(c.machine, c.user, c.unpackaged), c.want)
        << c.machine.value_or("-") << "|" << c.user.value_or("-") << "|" << c.unpackaged.value_or("-");
  }
}

TEST(Consent, OnlyTheMicrophoneIsRead) {
  int reads = 0;
  Permissions denied([&] {
    ++reads;
    return ConsentValues{V("Deny"), std::nullopt, std::nullopt};
  });
  EXPECT_EQ(denied.microphone_consent(PermissionKind::system_audio), S::granted);
  EXPECT_EQ(denied.microphone_consent(PermissionKind::accessibility), S::granted);
  EXPECT_EQ(reads, 0);
  auto list = denied.states({PermissionKind::microphone});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].permission, PermissionKind::microphone);
  EXPECT_EQ(list[0].state, S::denied);
  // This system keeps no consent: granted.
  EXPECT_EQ(Permissions().microphone_consent(PermissionKind::microphone), S::granted);
}

TEST(Consent, AttentionCodes) {
  Permissions denied([] { return ConsentValues{V("deny"), std::nullopt, std::nullopt}; });
  Permissions granted;
  using Codes = std::vector<AttentionCode>;
  EXPECT_EQ(denied.read_microphone_consent(true, false), Codes{AttentionCode::mic_denied});
  EXPECT_EQ(granted.read_microphone_consent(true, true), Codes{});
  EXPECT_EQ(denied.read_microphone_consent(false, true), Codes{AttentionCode::first_run_pending});
  EXPECT_EQ(denied.read_microphone_consent(false, false), Codes{});
}

TEST(Consent, NoSettingsPaneIsOpened) {
  velmor::testing::LogLines logs;
  open_microphone_settings(PermissionKind::microphone);
  open_microphone_settings(PermissionKind::accessibility);
  auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "there is no settings pane for Microphone on this system");
  EXPECT_EQ(entries[0].level, log::Level::info);
  EXPECT_EQ(entries[0].target, "velmor_desktop_lib::permissions");
  EXPECT_EQ(entries[1].message, "there is no settings pane for Accessibility on this system");
}

TEST(TextOrDefault, TrimsOrFallsBack) {
  EXPECT_EQ(text_or_default(" \t  \t", "This computer"), "This computer");
  EXPECT_EQ(text_or_default("", "This computer"), "This computer");
  EXPECT_EQ(text_or_default("  studio-pc \n", "This computer"), "studio-pc");
  EXPECT_EQ(text_or_default("\u00a0مكتب\u2003", "This computer"), "مكتب");
}

}  // namespace
}  // namespace velmor::permissions

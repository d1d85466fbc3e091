// Scenario: velmor-dev-sign-in signs a fresh development profile in.
// The harness starts a private D-Bus session, an unlocked gnome-keyring and the devserver on a free
// port, with HOME and the XDG folders in a temp folder. The tool makes prefs.json, stores the
// devserver's refresh credential as the program's keyring entry for that install id, and the
// devserver answers a token refresh (curl) with that entry. Everything is stopped by pid.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/keychain.h"
#include "platform/credentials.h"
#include "settings/prefs.h"
#include "tests/e2e/lib/harness.h"
#include "util/clock.h"

namespace velmor {
namespace {

class DevSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario_ = std::make_unique<e2e::Scenario>(e2e::ScenarioOptions{.keyring = true, .devserver = true});
    ASSERT_TRUE(scenario_->ok()) << scenario_->failure();
  }
  void TearDown() override { scenario_.reset(); }

  std::filesystem::path prefs_file() const {
    return scenario_->data_home() / "com.velmor.desktop/prefs.json";
  }

  std::unique_ptr<e2e::Scenario> scenario_;
};

TEST_F(DevSignIn, StoresTheProgramsEntryThatTheDevserverRefreshes) {
  std::string said;
  ASSERT_EQ(e2e::run({VELMOR_DEV_SIGN_IN, "--server", scenario_->devserver_address()}, &said), 0) << said;

  auto prefs = settings::prefs::load_or_default(prefs_file(), *SystemClock::shared());
  ASSERT_TRUE(prefs) << prefs.error();
  ASSERT_FALSE(prefs->install_id.empty());
  EXPECT_NE(said.find("dev-user is signed in for install " + prefs->install_id), std::string::npos) << said;

  auth::keychain::SecretStore store(platform::secret_service_credentials());
  const auto token = store.read("refresh:" + prefs->install_id);
  ASSERT_TRUE(token) << "the keyring holds no entry for the install id";
  EXPECT_EQ(said.find(*token), std::string::npos) << "the credential was printed";

  std::string answer;
  const std::string ask = R"({"grant_type":"refresh_token","refresh_token":")" + *token +
                          R"(","installId":")" + prefs->install_id + R"("})";
  ASSERT_EQ(e2e::run({"curl", "-sS", "--fail-with-body", "-H", "Content-Type: application/json", "--data",
                      ask, scenario_->devserver_address() + "api/device/v1/token"},
                     &answer),
            0)
      << answer;
  EXPECT_NE(answer.find(R"("id":"dev-user")"), std::string::npos) << answer;
}

TEST_F(DevSignIn, ADevserverThatDoesNotAnswerStoresNothing) {
  std::string said;
  EXPECT_EQ(e2e::run({VELMOR_DEV_SIGN_IN, "--server", "http://127.0.0.1:9"}, &said), 1);
  auto prefs = settings::prefs::load_or_default(prefs_file(), *SystemClock::shared());
  ASSERT_TRUE(prefs) << prefs.error();
  auth::keychain::SecretStore store(platform::secret_service_credentials());
  EXPECT_FALSE(store.read("refresh:" + prefs->install_id));
}

}  // namespace
}  // namespace velmor

#include "auth/sign_in.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "auth/testing/browser.h"
#include "auth/testing/fake_device_api.h"
#include "platform/fake/memory_credentials.h"
#include "util/testing/log_lines.h"
#include "util/testing/other_user.h"

namespace velmor::auth::sign_in {
namespace {

using namespace std::chrono_literals;
using loopback::SignInOutcome;

class CodeApi final : public testing::UnusedDeviceApi {
 public:
  Result<formats::TokenResponse, api::ApiError> exchange_code(
      const formats::TokenCodeRequest& request) override {
    std::lock_guard lock(mutex);
    seen = request;
    formats::TokenResponse r;
    r.access_token = "at-secret";
    r.refresh_token = "rt-secret";
    r.expires_in = 3600;
    r.device_id = "device-1";
    r.user = {"user-a", "Amal", "amal@example.com", formats::Language::ar};
    r.workspace = {"ws-1", "Team", formats::WorkspaceRole::member};
    return r;
  }
  Result<formats::TokenResponse, api::ApiError> refresh_token(const formats::TokenRefreshRequest&) override {
    return unexpected(api::ApiError{"no", api::ApiErrorCode::network, std::nullopt, 0});
  }
  Result<void, api::ApiError> revoke() override { return {}; }
  std::mutex mutex;
  formats::TokenCodeRequest seen;
};

struct Fixture {
  std::shared_ptr<platform::fake::MemoryCredentials> credentials =
      std::make_shared<platform::fake::MemoryCredentials>();
  std::shared_ptr<CodeApi> api = std::make_shared<CodeApi>();
  std::shared_ptr<session::Session> session = session::Session::create(
      {"install-1", session::DeviceDescription{"Desk", "Linux 6", "1.2.3"}},
      std::make_shared<keychain::SecretStore>(credentials), std::make_shared<ManualClock>(5'000),
      [this](std::weak_ptr<api::AccessTokenSource>) { return api; });
};

using testing::redirect_to_listener;

Steps browser_steps(std::thread& browser) {
  return Steps{*endpoints::Url::parse("http://127.0.0.1:9/"),
               [] { return true; },
               [&browser](const endpoints::Url& link) {
                 browser = std::thread([link] { redirect_to_listener(link); });
               },
               [](bool) {},
               10s,
               {}};
}

TEST(SignIn, ExchangesTheCodeAndStoresTheCredential) {
  Fixture f;
  velmor::testing::LogLines logs;
  std::thread browser;
  auto account = run(*f.session, "AR-eg", browser_steps(browser));
  browser.join();
  ASSERT_TRUE(account) << loopback::outcome_text(account.error().outcome);
  EXPECT_EQ(account->user_id, "user-a");
  EXPECT_EQ(f.api->seen.code, "the-code");
  EXPECT_EQ(loopback::code_challenge_of(f.api->seen.code_verifier).size(), 43u);
  EXPECT_EQ(f.api->seen.device.install_id, "install-1");
  EXPECT_EQ(f.api->seen.device.name, "Desk");
  EXPECT_EQ(f.credentials->peek("com.velmor.desktop", "refresh:install-1"), "rt-secret");
  EXPECT_EQ(f.session->stored_access_token(), "at-secret");
  EXPECT_FALSE(f.session->forget_flag());
  EXPECT_FALSE(f.session->pending_sign_in_link()) << "the pending sign-in ends with it";
  EXPECT_EQ(f.session->page_language(), formats::Language::ar);
  for (const auto& line : logs.lines()) {
    for (const std::string& secret :
         std::vector<std::string>{"the-code", "rt-secret", "at-secret", f.api->seen.code_verifier}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// Another local user reads the link off the browser's command line, approves it on the server as
// its own account and sends that code with the right state to the listener: the sign-in goes
// on waiting, and the browser's own redirect signs in.
TEST(SignIn, AnotherUsersCodeDoesNotSignIn) {
  if (!velmor::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root and setpriv";
  Fixture f;
  std::thread browser;
  std::string attacker_saw;
  bool pending_after_attack = false;
  Steps steps = browser_steps(browser);
  steps.open_browser = [&](const endpoints::Url& link) {
    browser = std::thread([&, link] {
      std::string state, redirect;
      for (auto& [k, v] : loopback::decode_form(link.query())) {
        if (k == "state") state = v;
        if (k == "redirect_uri") redirect = v;
      }
      velmor::testing::OtherUser attacker({"/usr/bin/curl", "--noproxy", "*", "-s", "-o", "/dev/null", "-w",
                                           "%{http_code}", redirect + "?code=attacker-code&state=" + state});
      attacker_saw = attacker.finish();
      pending_after_attack = f.session->pending_sign_in_link().has_value();
      redirect_to_listener(link);
    });
  };
  auto account = run(*f.session, "en", steps);
  browser.join();
  EXPECT_EQ(attacker_saw, "000") << "closed without an answer";
  EXPECT_TRUE(pending_after_attack);
  ASSERT_TRUE(account) << loopback::outcome_text(account.error().outcome);
  EXPECT_EQ(f.api->seen.code, "the-code");
}

TEST(SignIn, AKeychainThatRefusesTheCredentialFailsTheSignIn) {
  Fixture f;
  f.credentials->fail_writes(true);
  std::thread browser;
  auto account = run(*f.session, "en", browser_steps(browser));
  browser.join();
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().outcome, SignInOutcome::failed);
  EXPECT_EQ(account.error().message, "the system keychain did not take the sign-in");
  EXPECT_FALSE(f.session->current());
}

TEST(SignIn, WithoutASocketTableNoListenerOpens) {
  Fixture f;
  std::thread browser;
  Steps steps = browser_steps(browser);
  steps.owners = nullptr;
  auto account = run(*f.session, "en", steps);
  EXPECT_FALSE(browser.joinable());
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().outcome, SignInOutcome::listener);
  EXPECT_FALSE(f.session->current());
}

TEST(SignIn, HealthDecidesBeforeAnyListener) {
  {
    Fixture f;
    bool opened = false;
    Steps steps{*endpoints::Url::parse("http://127.0.0.1:9/"),
                [] { return false; },
                [&](const endpoints::Url&) { opened = true; },
                [](bool) {},
                10s,
                {}};
    auto account = run(*f.session, "en", steps);
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error().outcome, SignInOutcome::unreachable);
    EXPECT_FALSE(opened);
  }
  {
    Fixture f;
    bool opened = false;
    std::atomic<bool> release{false};
    Steps steps{*endpoints::Url::parse("http://127.0.0.1:9/"),
                [&release] {
                  while (!release) std::this_thread::sleep_for(5ms);
                  return true;
                },
                [&](const endpoints::Url&) { opened = true; },
                [](bool) {},
                10s,
                {}};
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      f.session->cancel_sign_in();
    });
    auto account = run(*f.session, "en", steps);
    canceller.join();
    release = true;
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error().outcome, SignInOutcome::cancelled);
    EXPECT_FALSE(opened);
  }
}

}  // namespace
}  // namespace velmor::auth::sign_in

#include "auth/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "api/client.h"
#include "auth/testing/fake_device_api.h"
#include "platform/fake/memory_credentials.h"
#include "tools/devserver/devserver.h"
#include "util/testing/log_lines.h"

namespace velmor::auth::session {
namespace {

using api::ApiErrorCode;
using namespace std::chrono_literals;

// A token endpoint that answers fresh tokens, or the error it is told to, and counts requests.
class FakeTokenApi final : public testing::UnusedDeviceApi {
 public:
  Result<formats::TokenResponse, ApiError> exchange_code(const formats::TokenCodeRequest&) override {
    return answer("code");
  }
  Result<formats::TokenResponse, ApiError> refresh_token(
      const formats::TokenRefreshRequest& request) override {
    refreshes.fetch_add(1);
    {
      std::lock_guard lock(mutex);
      last_credential = request.refresh_token;
      last_install_id = request.install_id;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex);
    if (failure) return unexpected(*failure);
    return answer("refresh");
  }
  Result<void, ApiError> revoke() override {
    revokes.fetch_add(1);
    if (revoke_held) revoke_held->wait();
    revoke_finished = true;
    return {};
  }

  formats::TokenResponse answer(const std::string& why) {
    const int n = issued.fetch_add(1) + 1;
    formats::TokenResponse r;
    r.access_token = "at-" + why + "-" + std::to_string(n);
    r.refresh_token = "rt-" + std::to_string(n);
    r.expires_in = expires_in;
    r.device_id = "device-1";
    r.user = {"user-a", "Amal", "amal@example.com", formats::Language::ar};
    r.workspace = {"ws-1", "Team", formats::WorkspaceRole::admin};
    return r;
  }

  std::mutex mutex;
  std::optional<ApiError> failure;
  std::string last_credential;
  std::string last_install_id;
  std::atomic<int> refreshes{0};
  std::atomic<int> revokes{0};
  std::atomic<int> issued{0};
  std::uint32_t expires_in = 3600;
  std::chrono::milliseconds delay{0};
  // A revoke that answers only once this is ready.
  std::optional<std::shared_future<void>> revoke_held;
  std::atomic<bool> revoke_finished{false};
};

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000);
  std::shared_ptr<platform::fake::MemoryCredentials> credentials =
      std::make_shared<platform::fake::MemoryCredentials>();
  std::shared_ptr<FakeTokenApi> api = std::make_shared<FakeTokenApi>();
  std::shared_ptr<Session> session;

  explicit Fixture(std::chrono::milliseconds revoke_limit = 10'000ms) {
    Session::Config config{"install-1", DeviceDescription{}, revoke_limit};
    session = Session::create(config, std::make_shared<keychain::SecretStore>(credentials), clock,
                              [this](std::weak_ptr<api::AccessTokenSource>) { return api; });
  }
  std::optional<std::string> entry() const {
    return credentials->peek("com.velmor.desktop", "refresh:install-1");
  }
  void sign_in() {
    auto answer = api->answer("code");
    ASSERT_TRUE(credentials->write("com.velmor.desktop", "refresh:install-1", answer.refresh_token));
    session->store_signed_in(answer, true);
  }
};

using velmor::testing::LogLines;

// Whether exactly this line was logged.
bool has_line(const LogLines& logs, const std::string& line) {
  return std::ranges::count(logs.lines(), line) > 0;
}

ApiError server_error(std::uint16_t status, ApiErrorCode code) {
  return ApiError{"refused", code, std::nullopt, status};
}

TEST(Session, TokenIsValidOnlyWithMoreThanAMinuteLeft) {
  struct Case {
    std::uint64_t advance_s;
    bool valid;
  };
  for (auto [advance_s, valid] : {Case{0, true}, {3600 - 61, true}, {3600 - 60, false}, {3600 - 59, false}}) {
    Fixture f;
    f.sign_in();
    f.clock->advance(std::chrono::seconds(advance_s));
    EXPECT_EQ(f.session->valid_access_token().has_value(), valid) << "after " << advance_s << " s";
    EXPECT_TRUE(f.session->stored_access_token().has_value());
  }
}

TEST(Session, TenConcurrentCallersWithAnExpiredTokenMakeOneRefresh) {
  Fixture f;
  f.sign_in();
  f.clock->advance(3600s);
  f.api->delay = 50ms;
  std::vector<std::string> got(10);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 10; ++i) {
      callers.emplace_back([&, i] {
        auto token = f.session->access_token();
        got[static_cast<std::size_t>(i)] = token ? *token : "error " + token.error().code_text();
      });
    }
  }
  EXPECT_EQ(f.api->refreshes.load(), 1);
  for (const auto& token : got) EXPECT_EQ(token, "at-refresh-2");
  EXPECT_EQ(f.api->last_credential, "rt-1");
  EXPECT_EQ(f.api->last_install_id, "install-1");
  EXPECT_EQ(f.entry(), "rt-2");
}

TEST(Session, RefreshWithAStaleTokenAlreadyReplacedSendsNothing) {
  Fixture f;
  f.sign_in();
  ASSERT_TRUE(f.session->refresh_access_token("at-code-1"));
  EXPECT_EQ(f.api->refreshes.load(), 1);
  ASSERT_TRUE(f.session->refresh_access_token("at-code-1"));
  EXPECT_EQ(f.api->refreshes.load(), 1);
  EXPECT_EQ(f.session->stored_access_token(), "at-refresh-2");
}

TEST(Session, OnlyA401ThatEndsTheGrantSignsOut) {
  struct Case {
    std::uint16_t status;
    ApiErrorCode code;
    bool signed_out;
  };
  for (auto [status, code, signed_out] : {Case{400, ApiErrorCode::invalid_grant, false},
                                          {401, ApiErrorCode::invalid_grant, true},
                                          {401, ApiErrorCode::device_revoked, true},
                                          {401, ApiErrorCode::unauthenticated, true},
                                          {0, ApiErrorCode::network, false},
                                          {503, ApiErrorCode::unavailable, false}}) {
    Fixture f;
    LogLines logs;
    f.sign_in();
    f.api->failure = server_error(status, code);
    auto refreshed = f.session->refresh_access_token("at-code-1");
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().code, code);
    EXPECT_EQ(refreshed.error().status, status);
    const std::string row = std::to_string(status) + " " + std::string(code.text());
    EXPECT_EQ(!f.session->current().has_value(), signed_out) << row;
    EXPECT_EQ(!f.entry().has_value(), signed_out) << row;
    EXPECT_EQ(f.session->forget_flag(), signed_out) << row;
    EXPECT_EQ(has_line(logs, "the server ended this sign-in (" + std::string(code.text()) + ")"), signed_out)
        << row;
  }
}

// Behind the real device API client, a devserver started again forgets its access tokens and keeps
// its refresh credentials: the next request is refreshed once with the stored credential and goes
// on. Once the server has lost the credential too, the request fails as the refresh did.
TEST(Session, AServerThatForgotItsAccessTokensGetsOneRefreshAndTheRequestGoesOn) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmor-session-restart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto server = std::make_unique<devserver::DevServer>(devserver::Options{.data_dir = dir});
  ASSERT_EQ(server->start(), std::nullopt);
  const int port = server->port();
  const auto base = endpoints::Url::parse(server->address())->with_segments({"api", "device", "v1"});
  auto credentials = std::make_shared<platform::fake::MemoryCredentials>();
  auto session = Session::create(
      {"install-1", DeviceDescription{}}, std::make_shared<keychain::SecretStore>(credentials),
      SystemClock::shared(), [&](std::weak_ptr<api::AccessTokenSource> tokens) {
        return std::shared_ptr<api::DeviceApi>(api::client::ApiClient::create(base, "1.0.0", tokens, {}));
      });
  const auto tokens = server->sign_in("user-a");
  formats::TokenResponse signed_in;
  signed_in.access_token = tokens.access_token;
  signed_in.refresh_token = tokens.refresh_token;
  signed_in.expires_in = 3600;
  signed_in.user = {"user-a", "Amal", "amal@example.com", formats::Language::en};
  signed_in.workspace = {"ws-1", "Team", formats::WorkspaceRole::member};
  ASSERT_TRUE(credentials->write("com.velmor.desktop", "refresh:install-1", tokens.refresh_token));
  session->store_signed_in(signed_in, true);
  ASSERT_TRUE(session->api().get_settings());

  auto restart = [&] {
    server->stop();
    server = std::make_unique<devserver::DevServer>(devserver::Options{.data_dir = dir, .port = port});
    return server->start() == std::nullopt;
  };
  auto requests_to = [&](std::string_view path) {
    return std::ranges::count_if(server->received(), [&](const auto& r) { return r.path.ends_with(path); });
  };
  ASSERT_TRUE(restart());
  EXPECT_TRUE(session->api().get_settings());
  EXPECT_EQ(requests_to("/token"), 1) << "one refresh";
  EXPECT_EQ(requests_to("/settings"), 2) << "refused once, then answered";
  EXPECT_EQ(session->current()->user_id, "user-a");
  EXPECT_NE(credentials->peek("com.velmor.desktop", "refresh:install-1"), tokens.refresh_token)
      << "the new credential is kept";

  std::filesystem::remove(dir / "refresh-tokens.json");
  ASSERT_TRUE(restart());
  auto refused = session->api().get_settings();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ApiErrorCode::invalid_grant) << "the refresh's answer";
  EXPECT_EQ(requests_to("/token"), 1);
  EXPECT_EQ(requests_to("/settings"), 1) << "not asked again after the failed refresh";
  server->stop();
  std::filesystem::remove_all(dir);
}

TEST(Session, AKeychainThatRefusesTheNewCredentialKeepsItInMemory) {
  Fixture f;
  LogLines logs;
  f.sign_in();
  f.credentials->fail_writes(true);
  ASSERT_TRUE(f.session->refresh_access_token("at-code-1"));
  EXPECT_GT(logs.count("the keychain did not take the new refresh token: "), 0);
  EXPECT_FALSE(f.entry()) << "the outdated credential must not survive to the next start";
  EXPECT_EQ(f.session->held_refresh_token(), "rt-2");

  ASSERT_TRUE(f.session->refresh_access_token("at-refresh-2"));
  EXPECT_EQ(f.api->last_credential, "rt-2");
  EXPECT_EQ(f.session->stored_access_token(), "at-refresh-3");
  EXPECT_EQ(logs.count("rt-"), 0) << "no credential in a log line";
}

TEST(Session, NoCredentialAnywhereIsNotSignedIn) {
  Fixture f;
  auto token = f.session->access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().status, 401);
  EXPECT_EQ(token.error().code, ApiErrorCode::unauthenticated);
  EXPECT_EQ(token.error().message, "not signed in");
  EXPECT_EQ(f.api->refreshes.load(), 0);

  f.credentials->fail_reads(true);
  LogLines logs;
  EXPECT_FALSE(f.session->held_refresh_token());
  EXPECT_TRUE(has_line(logs, "the keychain could not be read: the secret store is locked"));
}

// A prefs.json started again with a new install id leaves the old "refresh:" entry out of reach:
// it goes, and the user is shown as signed out by the program's end of the sign-in; entries of
// other names and other programs stay.
TEST(Session, ASignInKeptUnderALostInstallIdIsRemovedAndTold) {
  Fixture f;
  const std::string service = "com.velmor.desktop";
  ASSERT_TRUE(f.credentials->write(service, "refresh:old-install", "rt-old"));
  ASSERT_TRUE(f.credentials->write(service, "other", "kept"));
  ASSERT_TRUE(f.credentials->write("another.program", "refresh:theirs", "kept"));
  LogLines logs;
  EXPECT_TRUE(f.session->forget_unreachable_sign_in());
  EXPECT_FALSE(f.credentials->peek(service, "refresh:old-install"));
  EXPECT_EQ(f.credentials->peek(service, "other"), "kept");
  EXPECT_EQ(f.credentials->peek("another.program", "refresh:theirs"), "kept");
  EXPECT_TRUE(f.session->forget_flag());
  EXPECT_TRUE(has_line(
      logs,
      "prefs.json was started again without its install id: the sign-in kept under the old one was removed"));

  // Still signed in under the current id: the old entry goes, nothing else changes or is told.
  Fixture signed_in;
  ASSERT_TRUE(signed_in.credentials->write(service, "refresh:old-install", "rt-old"));
  ASSERT_TRUE(signed_in.credentials->write(service, "refresh:install-1", "rt-current"));
  EXPECT_FALSE(signed_in.session->forget_unreachable_sign_in());
  EXPECT_FALSE(signed_in.credentials->peek(service, "refresh:old-install"));
  EXPECT_EQ(signed_in.entry(), "rt-current");
  EXPECT_FALSE(signed_in.session->forget_flag());

  // A store that cannot be listed removes nothing.
  Fixture locked;
  ASSERT_TRUE(locked.credentials->write(service, "refresh:old-install", "rt-old"));
  locked.credentials->fail_reads(true);
  EXPECT_FALSE(locked.session->forget_unreachable_sign_in());
  locked.credentials->fail_reads(false);
  EXPECT_EQ(locked.credentials->peek(service, "refresh:old-install"), "rt-old");
}

TEST(Session, TokenForAnotherAccountIsRefused) {
  Fixture f;
  f.sign_in();
  EXPECT_EQ(f.session->access_token_for("user-a"), "at-code-1");
  for (const std::string other : {"USER-A", "user-b", ""}) {
    auto token = f.session->access_token_for(other);
    ASSERT_FALSE(token) << other;
    EXPECT_EQ(token.error().code_text(), "other_account");
    EXPECT_EQ(token.error().message, "another account is signed in");
    EXPECT_EQ(token.error().status, 0);
  }
}

TEST(Session, TheTokenSourceFailsOnceTheSessionIsGone) {
  std::shared_ptr<api::AccessTokenSource> source;
  {
    Fixture f;
    f.sign_in();
    source = f.session->token_source();
    EXPECT_EQ(source->access_token(), "at-code-1");
  }
  auto token = source->access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().status, 401);
  EXPECT_EQ(token.error().message, "not signed in");
}

TEST(SignOut, RevokesWhenThereIsAGrantAndClearsAlways) {
  {
    Fixture f;
    sign_out(*f.session);
    EXPECT_EQ(f.api->revokes.load(), 0);
    EXPECT_FALSE(f.session->current());
  }
  {
    Fixture f;
    f.sign_in();
    sign_out(*f.session);
    EXPECT_EQ(f.api->revokes.load(), 1);
    EXPECT_FALSE(f.session->current());
    EXPECT_FALSE(f.entry());
    EXPECT_FALSE(f.session->forget_flag());
  }
  {
    Fixture f(100ms);
    f.sign_in();
    std::promise<void> answer;
    f.api->revoke_held = answer.get_future().share();
    sign_out(*f.session);
    // Signed out while the revoke still waits for its answer: it did not hold the sign-out.
    EXPECT_FALSE(f.api->revoke_finished.load()) << "a slow revoke must not hold the sign-out";
    EXPECT_FALSE(f.session->current());
    answer.set_value();
  }
}

TEST(PendingSignIn, GenerationsDecideWhatEndsAndWhatStays) {
  Fixture f;
  auto first = cancel_channel();
  const auto g1 = f.session->begin_sign_in(std::move(first.sender));
  auto link = *endpoints::Url::parse("http://127.0.0.1:9/device/link");
  f.session->set_pending_link(g1, link, 40000);
  EXPECT_EQ(f.session->pending_sign_in_link(), link);

  auto second = cancel_channel();
  const auto g2 = f.session->begin_sign_in(std::move(second.sender));
  EXPECT_GT(g2, g1);
  EXPECT_TRUE(first.receiver.fired()) << "a newer sign-in cancels the older one";
  EXPECT_FALSE(f.session->pending_sign_in_link());

  f.session->set_pending_link(g1, link, 40000);
  EXPECT_FALSE(f.session->pending_sign_in_link()) << "an older sign-in's link is dropped";
  f.session->set_pending_link(g2, link, 40001);
  f.session->end_sign_in(g1);
  EXPECT_EQ(f.session->pending_sign_in_link(), link) << "an older end leaves the newer sign-in";
  EXPECT_FALSE(second.receiver.fired());

  f.session->cancel_sign_in();
  EXPECT_TRUE(second.receiver.fired());
  EXPECT_FALSE(f.session->pending_sign_in_link());
}

struct ResumeRun {
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::optional<std::string>> statuses;
  int forgets = 0, first_runs = 0, wakes = 0, changes = 0;
  ResumeHooks hooks(int max_sleeps) {
    return ResumeHooks{[this] { ++forgets; },
                       [this](std::optional<std::string> s) { statuses.push_back(std::move(s)); },
                       [this] { ++first_runs; },
                       [this] { ++wakes; },
                       [this] { ++changes; },
                       [this, max_sleeps](std::chrono::milliseconds d) {
                         sleeps.push_back(d);
                         return static_cast<int>(sleeps.size()) < max_sleeps;
                       }};
  }
};

TEST(Resume, NoCredentialStopsAtOnce) {
  Fixture f;
  LogLines logs;
  ResumeRun run;
  resume_sign_in(*f.session, run.hooks(100));
  EXPECT_TRUE(has_line(logs, "not signed in"));
  EXPECT_EQ(run.forgets, 1);
  EXPECT_TRUE(run.sleeps.empty());
  EXPECT_EQ(run.changes, 1);
}

TEST(Resume, ResumesFromTheKeychain) {
  Fixture f;
  ASSERT_TRUE(f.credentials->write("com.velmor.desktop", "refresh:install-1", "rt-0"));
  LogLines logs;
  ResumeRun run;
  resume_sign_in(*f.session, run.hooks(100));
  EXPECT_TRUE(has_line(logs, "resumed the sign-in"));
  EXPECT_EQ(f.session->current()->user_id, "user-a");
  EXPECT_EQ(f.session->current()->role, "admin");
  EXPECT_EQ(run.first_runs, 1);
  EXPECT_EQ(f.entry(), "rt-1");
}

TEST(Resume, NetworkFailuresBackOffToFiveMinutes) {
  Fixture f;
  ASSERT_TRUE(f.credentials->write("com.velmor.desktop", "refresh:install-1", "rt-0"));
  f.api->failure = ApiError{"down", ApiErrorCode::network, std::nullopt, 0};
  ResumeRun run;
  resume_sign_in(*f.session, run.hooks(9));
  std::vector<std::chrono::milliseconds> want{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s};
  EXPECT_EQ(run.sleeps, want);
  EXPECT_EQ(run.wakes, 9);
}

TEST(Resume, CodesThatStopOrRetry) {
  struct Case {
    std::uint16_t status;
    ApiErrorCode code;
    bool retries;
    std::optional<std::string> status_text;
  };
  for (const auto& c : {Case{401, ApiErrorCode::invalid_grant, false, std::nullopt},
                        Case{426, ApiErrorCode::app_outdated, false, "app_outdated"},
                        Case{403, ApiErrorCode::workspace_inactive, true, "workspace_inactive"}}) {
    Fixture f;
    ASSERT_TRUE(f.credentials->write("com.velmor.desktop", "refresh:install-1", "rt-0"));
    f.api->failure = server_error(c.status, c.code);
    LogLines logs;
    ResumeRun run;
    resume_sign_in(*f.session, run.hooks(1));
    EXPECT_EQ(!run.sleeps.empty(), c.retries) << c.code.text();
    ASSERT_FALSE(run.statuses.empty());
    EXPECT_EQ(run.statuses.front(), c.status_text);
    EXPECT_TRUE(has_line(logs, "could not resume the sign-in: " + std::string(c.code.text())));
  }
}

// A locked keychain is a read failure, not "never signed in": the account stays remembered, the
// desktop is asked once to unlock, and the keychain is read again at each wait until it opens.
TEST(Resume, ALockedKeychainKeepsTheAccountAndResumesOnceItOpens) {
  for (const int locked_turns : {1, 3}) {
    Fixture f;
    ASSERT_TRUE(f.credentials->write("com.velmor.desktop", "refresh:install-1", "rt-0"));
    f.credentials->fail_reads(true);
    LogLines logs;
    ResumeRun run;
    int asks = 0;
    auto hooks = run.hooks(100);
    hooks.ask_to_unlock = [&] { ++asks; };
    hooks.sleep = [&](std::chrono::milliseconds d) {
      run.sleeps.push_back(d);
      if (static_cast<int>(run.sleeps.size()) == locked_turns) f.credentials->fail_reads(false);
      return true;
    };
    resume_sign_in(*f.session, hooks);
    EXPECT_TRUE(has_line(logs, "the keychain could not be read: the secret store is locked")) << locked_turns;
    // However many reads it stayed locked for: one line as it locked, one as it opened.
    EXPECT_EQ(std::ranges::count(logs.lines(), "the keychain could not be read: the secret store is locked"),
              1)
        << locked_turns;
    EXPECT_EQ(std::ranges::count(logs.lines(), "the keychain can be read again"), 1) << locked_turns;
    EXPECT_FALSE(has_line(logs, "not signed in")) << locked_turns;
    EXPECT_EQ(run.forgets, 0) << locked_turns;
    EXPECT_EQ(asks, 1) << "asked once however long it stays locked";
    EXPECT_EQ(static_cast<int>(run.sleeps.size()), locked_turns);
    ASSERT_EQ(static_cast<int>(run.statuses.size()), locked_turns + 1);
    EXPECT_EQ(run.statuses.front(), std::optional<std::string>("keychain_unreadable"));
    EXPECT_EQ(run.statuses.back(), std::nullopt) << "resumed";
    EXPECT_TRUE(has_line(logs, "resumed the sign-in"));
    EXPECT_EQ(f.session->current()->user_id, "user-a");
    EXPECT_EQ(f.entry(), "rt-1");
    EXPECT_EQ(run.wakes, locked_turns + 1) << "the queue hears of every attempt";
  }
}

// A refresh that finds the keychain locked is a failure to retry: the sign-in is not ended, the
// entry is left alone, and the refresh works again once the keychain opens. Until then the session
// says the keychain cannot be read, for the tray to tell.
TEST(Session, ARefreshWithTheKeychainLockedFailsForNowAndSignsNobodyOut) {
  Fixture f;
  f.sign_in();
  f.clock->advance(3600s);
  f.credentials->fail_reads(true);
  EXPECT_FALSE(f.session->keychain_unreadable_now());
  auto token = f.session->access_token();
  ASSERT_FALSE(token);
  EXPECT_TRUE(f.session->keychain_unreadable_now());
  EXPECT_EQ(token.error().code.text(), kKeychainUnreadable);
  EXPECT_EQ(token.error().status, 0);
  EXPECT_EQ(f.api->refreshes.load(), 0);
  EXPECT_TRUE(f.session->current());
  EXPECT_FALSE(f.session->forget_flag());
  EXPECT_EQ(f.entry(), "rt-1");
  f.credentials->fail_reads(false);
  EXPECT_TRUE(f.session->access_token());
  EXPECT_EQ(f.api->last_credential, "rt-1");
  EXPECT_FALSE(f.session->keychain_unreadable_now());
}

}  // namespace
}  // namespace velmor::auth::session

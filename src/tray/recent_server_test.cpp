// The reader against the devserver over real HTTP: the server's list (scripted by its `answer`
// fault) goes through the device API client into the store and from there into the snapshot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "api/client.h"
#include "endpoints/endpoints.h"
#include "runtime/handle.h"
#include "runtime/testing/idle_core.h"
#include "tools/devserver/devserver.h"
#include "tray/recent.h"

namespace velmor::tray::recent {
namespace {

class FixedToken final : public api::AccessTokenSource {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  Result<std::string, api::ApiError> access_token() override { return token_; }
  Result<std::string, api::ApiError> access_token_for(const std::string&) override { return token_; }
  Result<void, api::ApiError> refresh_access_token(const std::string&) override {
    return unexpected(api::local_error("token_expired", "no refresh here"));
  }

 private:
  std::string token_;
};

std::string list_of(const std::string& status) {
  return R"({"items":[{"id":"m-1","title":"Weekly","startedAt":"2025-06-12T09:00:00Z","durationMin":31,)"
         R"("status":")" +
         status +
         R"(","step":null,"queue":null,"url":"https://app.example/meetings/m-1",)"
         R"("sentTo":[{"type":"email","name":"team@example.com","status":"sent"}]}],)"
         R"("serverTime":"2025-06-12T10:00:00Z"})";
}

TEST(RecentFromTheServer, AFinishedMeetingsNoticeReachesTheSnapshot) {
  const auto data = std::filesystem::temp_directory_path() / ("velmor-recent-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  devserver::Options options;
  options.data_dir = data;
  devserver::DevServer server(options);
  ASSERT_FALSE(server.start());
  auto tokens = std::make_shared<FixedToken>(server.sign_in("u-1").access_token);
  auto api = api::client::ApiClient::create(endpoints::api_base(*endpoints::Url::parse(server.address())),
                                            "1.0.8", tokens);

  runtime::RuntimeInputs inputs;
  inputs.clock = SystemClock::shared();
  inputs.app_version = "1.0.8";
  inputs.account_reader = [] {
    runtime::account::AccountInfo account;
    account.user_id = "u-1";
    return std::optional(account);
  };
  auto handle =
      runtime::start_controller_with(std::move(inputs), std::make_unique<runtime::testing::IdleCore>());

  ReaderPorts ports;
  ports.someone_signed_in = [] { return true; };
  ports.api = api;
  ports.snapshot_wake = &handle->queue_changed();
  // As set-up does: the account is handed over first (a change of account empties the store).
  runtime::sync_account(*handle);
  auto& state = handle->recent();
  // Two reads: the meeting in progress, then finished.
  for (const char* status : {"processing", "ready"}) {
    devserver::Fault fault;
    fault.kind = devserver::Fault::Kind::answer;
    fault.method = "GET";
    fault.path = "/meetings/recent";
    fault.status = 200;
    fault.body = list_of(status);
    server.add_fault(fault);
    state.set_pending(std::nullopt);
    check(state, ports, true);

    ASSERT_TRUE(handle->queue_changed().take()) << status;
  }

  const auto snapshot = runtime::build_status(*handle);
  const auto* ready = std::get_if<formats::status::NotesReady>(&snapshot.status);
  ASSERT_NE(ready, nullptr) << formats::write_snapshot_json(snapshot);
  EXPECT_EQ(ready->meeting_id, "m-1");
  EXPECT_EQ(ready->duration_min, 31u);
  EXPECT_FALSE(ready->review);
  ASSERT_EQ(snapshot.recent.size(), 1u);
  EXPECT_EQ(snapshot.recent[0].status, formats::RecentStatus::ready);
  const auto asked = server.received();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().query, "limit=5");

  server.stop();
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace velmor::tray::recent

// The streaming form of the HTTP client against the development server over HTTPS.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/download_client.h"
#include "api/testing/test_certificate.h"
#include "tools/devserver/devserver.h"

namespace velmor::api::http {
namespace {

using devserver::DevServer;
using devserver::Fault;

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmor-stream-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    const auto cert = testing::make_test_certificate(dir_);
    ASSERT_FALSE(cert.cert.empty());
    server_ = std::make_unique<DevServer>(testing::https_server_options(dir_ / "server", cert));
    ASSERT_EQ(server_->start(), std::nullopt);
    client_ = client::download_client(cert.cert.string());
  }
  void TearDown() override {
    client_.reset();
    server_->stop();
    std::filesystem::remove_all(dir_);
  }

  std::string url(const std::string& path) const { return server_->address() + path; }
  int requests_for(const std::string& path) const {
    int n = 0;
    for (const auto& r : server_->received()) n += r.path == path;
    return n;
  }
  void answer(const std::string& path, std::string body) {
    Fault fault;
    fault.kind = Fault::Kind::answer;
    fault.path = path;
    fault.status = 200;
    fault.body = std::move(body);
    fault.content_type = "application/octet-stream";
    fault.times = 0;
    server_->add_fault(fault);
  }
  void redirect(const std::string& path, const std::string& location) {
    Fault fault;
    fault.kind = Fault::Kind::redirect;
    fault.path = path;
    fault.status = 302;
    fault.location = location;
    fault.times = 0;
    server_->add_fault(fault);
  }
  void silent(const std::string& path) {
    Fault fault;
    fault.kind = Fault::Kind::slow;
    fault.path = path;
    fault.body = "late";
    fault.delay_ms = 600'000;
    server_->add_fault(fault);
  }

  StreamExchange fetch(const std::string& address, std::string& body, StreamRequest request = {}) {
    request.url = address;
    return client_->stream(request, [&](std::string_view piece) {
      body.append(piece);
      ++pieces_;
      return true;
    });
  }

  std::filesystem::path dir_;
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<Client> client_;
  int pieces_ = 0;
};

TEST_F(Stream, TheBodyComesInPiecesThroughAnHttpsRedirect) {
  std::string model(300'000, '\0');
  for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>(i * 7);
  answer("/b.bin", model);
  redirect("/a.bin", url("b.bin"));
  std::string body;
  const auto exchange = fetch(url("a.bin"), body);
  EXPECT_TRUE(exchange.complete) << exchange.failure;
  EXPECT_EQ(exchange.status, 200);
  EXPECT_EQ(exchange.announced_length, model.size());
  EXPECT_EQ(body, model);
  EXPECT_GT(pieces_, 1);
}

TEST_F(Stream, PlainHttpIsRefusedAsAnAddressAndAsARedirect) {
  answer("/b.bin", "model");
  std::string plain = url("b.bin");
  plain.replace(0, 5, "http");
  redirect("/a.bin", plain);
  for (const auto& address : {url("a.bin"), plain}) {
    std::string body;
    const auto exchange = fetch(address, body);
    EXPECT_FALSE(exchange.complete) << address;
    EXPECT_FALSE(exchange.failure.empty()) << address;
    EXPECT_TRUE(body.empty());
  }
  EXPECT_EQ(requests_for("/b.bin"), 0);
}

TEST_F(Stream, AnErrorAnswerEndsWithItsHeadAndNothingReachesTheSink) {
  std::string body;
  const auto exchange = fetch(url("missing.bin"), body);
  EXPECT_TRUE(exchange.failure.empty()) << exchange.failure;
  EXPECT_TRUE(exchange.head_received);
  EXPECT_EQ(exchange.status, 404);
  EXPECT_EQ(pieces_, 0);
}

TEST_F(Stream, TheSinkCanEndTheTransfer) {
  answer("/b.bin", std::string(300'000, 'x'));
  StreamRequest request;
  request.url = url("b.bin");
  const auto exchange = client_->stream(request, [](std::string_view) { return false; });
  EXPECT_TRUE(exchange.stopped);
  EXPECT_TRUE(exchange.sink_stopped);
  EXPECT_FALSE(exchange.complete);
}

TEST_F(Stream, AStopIsSeenWhileTheServerIsSilent) {
  silent("/slow.bin");
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    while (requests_for("/slow.bin") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  StreamRequest request;
  request.stop = [&] { return stop.load(); };
  std::string body;
  const auto exchange = fetch(url("slow.bin"), body, request);
  stopper.join();
  EXPECT_TRUE(exchange.stopped);
  EXPECT_TRUE(exchange.failure.empty());
}

TEST_F(Stream, ASilentServerFailsAfterTheReadTimeOut) {
  silent("/slow.bin");
  StreamRequest request;
  request.read_timeout = std::chrono::seconds(1);
  std::string body;
  const auto exchange = fetch(url("slow.bin"), body, request);
  EXPECT_FALSE(exchange.complete);
  EXPECT_TRUE(exchange.timed_out) << exchange.failure;
}

}  // namespace
}  // namespace velmor::api::http

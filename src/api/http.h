#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The HTTP layer under the device API client, the piece upload and the health check: libcurl
// easy transfers over one shared connection cache, with every limit set per request.
namespace velmor::api::http {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // A certificate bundle to trust instead of the system's; only tests set it.
  std::string ca_file;
};

enum class Method { get, post, put, patch, del };
std::string_view method_name(Method method);

// Takes each piece of a 2xx answer's body; answering false ends the transfer.
using BodySink = std::function<bool(std::string_view piece)>;

struct Request {
  Method method = Method::get;
  std::string url;
  // "Name: value" lines in the order they go out; "Name:" removes a header libcurl would add.
  std::vector<std::string> headers;
  // Sent as the body when present, even when empty.
  std::optional<std::string_view> body;
  // A PUT only: the body is the first `size` bytes of this open file, read as they go out, in
  // place of `body`. The file must not shrink while it is sent; the caller keeps it open.
  struct BodyFile {
    int fd = -1;
    std::uint64_t size = 0;
  };
  std::optional<BodyFile> body_file;
  // Zero: no limit on the whole exchange (a large download); the low-speed limit still applies.
  std::chrono::milliseconds timeout{30'000};
  // The transfer fails when it moves fewer than `low_speed_bytes` a second for `low_speed_time`;
  // zero bytes leaves this off.
  std::uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Follows at most 5 redirects, and only to https addresses; off, a redirect is the answer.
  bool follow_https_redirects = false;
  // An answer that announces, or delivers, more body bytes than this is cut off.
  std::size_t max_body = 8 * 1024 * 1024;
  // A 2xx answer's body is dropped as it arrives (it is never read).
  bool ignore_success_body = false;
  // When set, a 2xx answer's body goes here piece by piece instead of into `body`; `max_body`
  // still counts. A sink that answers false fails the transfer.
  BodySink success_sink;
};

struct Exchange {
  // Whether the transfer finished; when false, `failure` names why.
  bool complete = false;
  std::string failure;
  bool timed_out = false;
  // The server's certificate was not accepted: not trusted, or not made out to its name.
  bool certificate_failed = false;
  // The final answer head arrived (status is then set, even when the body failed later).
  bool head_received = false;
  std::uint16_t status = 0;
  std::optional<std::uint64_t> announced_length;
  // Request body bytes that went out.
  std::uint64_t sent = 0;
  // The body was cut off at max_body (announced or delivered).
  bool too_large = false;
  std::string body;
};

// A GET whose answer body is handed over piece by piece as it arrives, for downloads too large to
// hold: no cap on the body and no limit on the whole transfer, only on silence.
struct StreamRequest {
  std::string url;  // https only, and so is every redirect
  std::vector<std::string> headers;
  // The transfer fails when no byte moves for this long.
  std::chrono::seconds read_timeout{60};
  // Redirects followed at most.
  long max_redirects = 5;
  // Asked at least every 100 ms, also while nothing arrives; true ends the transfer at once.
  std::function<bool()> stop;
};

struct StreamExchange {
  // The body arrived whole; when false, `failure` names why unless it was stopped.
  bool complete = false;
  std::string failure;
  bool timed_out = false;
  // Ended by the stop test, or by the sink.
  bool stopped = false;
  bool sink_stopped = false;
  // The final answer head arrived; a status outside 2xx ends the transfer right after it.
  bool head_received = false;
  std::uint16_t status = 0;
  std::optional<std::uint64_t> announced_length;
};

// Thread-safe: any number of requests may run at once; they share connections.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks the calling thread until the exchange ends or its time limit passes. Follows no
  // redirect unless the request allows https ones, and speaks only http and https.
  Exchange perform(const Request& request) const;
  // Blocks the calling thread until the body ended, failed or was stopped.
  StreamExchange stream(const StreamRequest& request, const BodySink& sink) const;

 private:
  struct Shared;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// How many times this program has read a certificate bundle into a trust store: once for each
// bundle, and again only when its file changed. Tests count with it.
std::uint64_t trust_stores_built();

// True for a valid HTTP header name (an RFC 9110 token).
bool is_header_name(std::string_view name);
// True for a valid header value: tab, visible ASCII, space and bytes of 128 and above.
bool is_header_value(std::string_view value);

}  // namespace velmor::api::http

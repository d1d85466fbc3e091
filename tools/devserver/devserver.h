#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A local server that speaks the device API, for development builds and tests. It keeps what it
// receives under its data folder and can be told to answer with errors.
namespace velmor::devserver {

struct Options {
  std::filesystem::path data_dir;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Both set: serve HTTPS with this certificate and key (PEM files).
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::chrono::seconds link_lifetime{900};
  std::uint32_t access_lifetime_s = 3600;
  // The secret that signs upload links; a fresh random one when empty.
  std::string link_secret;
};

// One request as it arrived (header names in lower case, in the server library's order).
struct Received {
  std::string method;
  std::string path;
  std::string query;
  std::multimap<std::string, std::string> headers;
  std::string body;
};

// An injected answer for the next matching requests.
struct Fault {
  enum class Kind {
    error,          // status with an error object (code, message, retryAfter) or the raw body
    token_expired,  // 401 "token_expired"
    drop,           // the head, then the connection closes before the announced body
    slow,           // the normal-looking answer whose body trickles out every delay_ms
    answer,         // status and body as given, optionally chunked or announcing another length
    redirect,       // status (3xx) with a Location
  };
  Kind kind = Kind::error;
  std::string method;  // empty: any
  std::string path;    // empty: any; else the request path must contain it
  int times = 1;       // 0: until cleared
  int status = 500;
  std::string code;
  std::string message;
  std::optional<double> retry_after;
  std::string body;
  std::string content_type = "application/json";
  bool chunked = false;
  std::optional<std::uint64_t> announce;  // Content-Length claimed, body may be shorter and stall
  int delay_ms = 0;
  std::string location;
};

struct Tokens {
  std::string access_token;
  std::string refresh_token;
};

class DevServer {
 public:
  explicit DevServer(Options options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds and serves on a thread of its own; answers the bound port or why it could not bind.
  std::optional<std::string> start();
  void stop();
  int port() const;
  // "http://127.0.0.1:<port>/" (or https).
  std::string address() const;

  void add_fault(Fault fault);
  void clear_faults();
  // Every link handed out from now on is already expired (true) or lives link_lifetime.
  void set_links_expired(bool expired);
  // Every access token handed out so far counts as expired.
  void expire_access_tokens();
  // A signed-in device for `user_id` without the browser (tests).
  Tokens sign_in(const std::string& user_id);

  std::vector<Received> received() const;
  void clear_received();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmor::devserver

#include "tools/devserver/devserver.h"

#include <fcntl.h>
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "tools/devserver/state.h"
#include "util/text.h"

namespace velmor::devserver {

std::string time_text(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}
std::string now_text() { return time_text(Clock::now()); }

std::string b64(const unsigned char* data, std::size_t n, int variant) {
  std::string out(sodium_base64_encoded_len(n, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}
std::string b64url(std::string_view bytes) {
  return b64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
             sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<std::string> from_b64url(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &n, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}
std::string sha256_b64(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return b64(digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
}
std::string random_text(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return b64url(raw);
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}
void send_error(httplib::Response& res, int status, std::string_view code, std::string_view message,
                const Json& details) {
  Json error{{"code", code}, {"message", message}};
  if (!details.is_null()) error["details"] = details;
  send_json(res, status, Json{{"error", error}});
}
void send_storage_error(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
                      "</Code><Message>" + std::string(message) + "</Message></Error>",
                  "application/xml");
}

std::optional<Json> json_body(const httplib::Request& req) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

bool is_u32(const Json& v) { return v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu; }
bool is_track(const Json& v) { return v.is_string() && (v == "mic" || v == "call"); }

DevServer::DevServer(Options options) : state_(std::make_unique<State>()) {
  if (sodium_init() < 0) std::abort();
  state_->options = std::move(options);
  if (state_->options.link_secret.empty()) state_->options.link_secret = random_text(32);
  state_->options.link_secret.resize(crypto_auth_hmacsha256_KEYBYTES, '\0');
  state_->settings = state_->default_settings();
  state_->load_refresh();
  state_->load_meetings();
  std::ifstream saved(state_->options.data_dir / "settings.json");
  if (saved) {
    Json loaded = Json::parse(saved, nullptr, false);
    if (loaded.is_object()) state_->settings.update(loaded);
  }
}

DevServer::~DevServer() { stop(); }

std::optional<std::string> DevServer::start() {
  State& st = *state_;
  std::error_code ec;
  std::filesystem::create_directories(st.options.data_dir, ec);
  if (ec) return "the data folder cannot be made: " + ec.message();
  if (!st.options.cert_file.empty()) {
    auto tls =
        std::make_unique<httplib::SSLServer>(st.options.cert_file.c_str(), st.options.key_file.c_str());
    if (!tls->is_valid()) return "the certificate or key cannot be read";
    st.server = std::move(tls);
  } else {
    st.server = std::make_unique<httplib::Server>();
  }
  st.server->set_payload_max_length(kMaxPieceBytes + 1024 * 1024);
  st.server->set_keep_alive_timeout(2);
  // An answer's head and body go out as they are written, not held back for the client's
  // delayed acknowledgement.
  st.server->set_tcp_nodelay(true);
  st.server->set_pre_routing_handler([&st](const httplib::Request& req, httplib::Response& res) {
    auto fault = st.take_fault(req);
    if (!fault) return httplib::Server::HandlerResponse::Unhandled;
    st.serve_fault(*fault, res);
    // A fault answers before the request's body is read: the connection is closed after it, so
    // the client's next request never starts inside that body.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Recorded before the answer goes out, so a test that has its answer sees the request.
  st.server->set_post_routing_handler([&st](const httplib::Request& req, httplib::Response& res) {
    Received r{req.method, req.path, {}, {}, req.body};
    const auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    Json headers = Json::array();
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
        continue;
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      r.headers.emplace(lower, value);
      // Bearer tokens stay out of the file.
      headers.push_back({lower, lower == "authorization" ? std::string("Bearer …") : value});
    }
    st.append_log(Json{{"at", now_text()},
                       {"method", req.method},
                       {"path", req.path},
                       {"query", r.query},
                       {"headers", headers},
                       {"bodyBytes", req.body.size()},
                       {"status", res.status}});
    std::lock_guard lock(st.mutex);
    st.received.push_back(std::move(r));
  });
  st.routes();
  if (st.options.port == 0) {
    st.port = st.server->bind_to_any_port(st.options.host);
    if (st.port <= 0) return "cannot bind to " + st.options.host;
  } else {
    if (!st.server->bind_to_port(st.options.host, st.options.port))
      return "cannot bind to " + st.options.host + ":" + std::to_string(st.options.port);
    st.port = st.options.port;
  }
  st.thread = std::thread([&st] { st.server->listen_after_bind(); });
  // A stop before the loop runs would be lost and leave the thread serving forever.
  while (!st.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::nullopt;
}

void DevServer::stop() {
  if (!state_->server) return;
  state_->stopping = true;
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
  state_->server.reset();
}

int DevServer::port() const { return state_->port; }
std::string DevServer::address() const { return state_->base() + "/"; }

void DevServer::add_fault(Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}
void DevServer::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}
void DevServer::set_links_expired(bool expired) {
  std::lock_guard lock(state_->mutex);
  state_->links_expired = expired;
}
void DevServer::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  for (auto& [token, entry] : state_->access) entry.expires = Clock::now();
}
Tokens DevServer::sign_in(const std::string& user_id) {
  std::lock_guard lock(state_->mutex);
  return state_->issue(user_id, "");
}
std::vector<Received> DevServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}
void DevServer::clear_received() {
  std::lock_guard lock(state_->mutex);
  state_->received.clear();
}

}  // namespace velmor::devserver

#if defined(__SANITIZE_THREAD__)
// The server library is not built with ThreadSanitizer; its worker threads share state in ways
// the sanitizer cannot follow. Only reports with a frame inside it are dropped.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

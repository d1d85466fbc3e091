#pragma once
// What the server holds while it runs, shared by its lifecycle, its routes and its injected faults.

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

#include "tools/devserver/devserver.h"
#include "util/text.h"

namespace velmor::devserver {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

constexpr std::uint64_t kMaxPieceBytes = 8 * 1024 * 1024;

std::string time_text(Clock::time_point t);
std::string now_text();
std::string b64(const unsigned char* data, std::size_t n, int variant);
std::string b64url(std::string_view bytes);
std::optional<std::string> from_b64url(std::string_view text);
std::string sha256_b64(std::string_view bytes);
std::string random_text(std::size_t bytes);
void send_json(httplib::Response& res, int status, const Json& body);
void send_error(httplib::Response& res, int status, std::string_view code, std::string_view message,
                const Json& details = nullptr);
void send_storage_error(httplib::Response& res, int status, std::string_view code, std::string_view message);
std::optional<Json> json_body(const httplib::Request& req);
bool is_u32(const Json& v);
bool is_track(const Json& v);

struct Meeting {
  std::string id;
  std::string client_id;
  std::string user;
  std::string title;
  std::string started_at;
  std::string status = "recording";
  bool is_private = false;
  bool closed = false;
  std::set<std::pair<std::string, std::uint32_t>> stored;
  std::set<std::pair<std::string, std::uint32_t>> confirmed;
};

struct Access {
  std::string user;
  std::string device;
  Clock::time_point expires;
};

struct PendingCode {
  std::string challenge;
  std::string redirect_uri;
  std::string user;
  Clock::time_point expires;
};

struct DevServer::State {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::vector<Fault> faults;
  std::vector<Received> received;
  bool links_expired = false;
  std::map<std::string, Access> access;
  // SHA-256 of the token -> user, device. Kept in refresh-tokens.json so that a development
  // profile stays signed in across restarts; only the hashes are written.
  std::map<std::string, std::pair<std::string, std::string>> refresh;
  std::map<std::string, PendingCode> codes;
  std::map<std::string, Meeting> meetings;  // by server id
  Json settings;

  std::filesystem::path meeting_dir(const std::string& id) const {
    return options.data_dir / "meetings" / id;
  }

  void write_file(const std::filesystem::path& path, std::string_view bytes) const {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void append_log(const Json& line) const {
    std::ofstream out(options.data_dir / "requests.jsonl", std::ios::app);
    out << line.dump() << "\n";
  }

  std::string base() const {
    const bool tls = !options.cert_file.empty();
    return std::string(tls ? "https" : "http") + "://" + options.host + ":" + std::to_string(port);
  }

  Json default_settings() const {
    return Json{
        {"recordMode", "auto"},
        {"extraApps", Json::array()},
        {"pausedUntil", nullptr},
        {"language", "en"},
        {"consentLine",
         {{"en", "This meeting is recorded for notes."}, {"ar", "يتم تسجيل هذا الاجتماع لتدوين الملاحظات."}}},
        {"minAppVersion", {{"mac", "0.0.0"}, {"windows", "0.0.0"}}},
        {"privateAllowed", true},
        {"deviceTranscription", false},
        {"expectedLanguages", {"ar", "en"}}};
  }

  std::filesystem::path refresh_file() const { return options.data_dir / "refresh-tokens.json"; }

  void load_refresh() {
    if (options.data_dir.empty()) return;
    std::ifstream in(refresh_file());
    if (!in) return;
    Json saved = Json::parse(in, nullptr, false);
    if (!saved.is_object()) return;
    for (const auto& [hash, entry] : saved.items()) {
      if (entry.is_object() && entry["user"].is_string() && entry["device"].is_string())
        refresh[hash] = {entry["user"].get<std::string>(), entry["device"].get<std::string>()};
    }
  }

  // Written whole to a fresh 0600 file beside it, then renamed over the old one.
  void save_json(const std::string& name, const Json& value) const {
    if (options.data_dir.empty()) return;
    const std::string bytes = value.dump(2) + "\n";
    std::error_code ec;
    std::filesystem::create_directories(options.data_dir, ec);
    const auto temp = options.data_dir / (name + ".tmp-" + random_text(6));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!written || ::rename(temp.c_str(), (options.data_dir / name).c_str()) != 0) ::unlink(temp.c_str());
  }

  void save_refresh() const {
    Json saved = Json::object();
    for (const auto& [hash, entry] : refresh) saved[hash] = {{"user", entry.first}, {"device", entry.second}};
    save_json("refresh-tokens.json", saved);
  }

  // The meetings are kept in meetings.json beside the pieces, so that a development profile still
  // lists its last meetings after a restart.
  void save_meetings() const {
    Json saved = Json::array();
    for (const auto& [id, m] : meetings) {
      Json stored = Json::array(), confirmed = Json::array();
      for (const auto& [track, n] : m.stored) stored.push_back({track, n});
      for (const auto& [track, n] : m.confirmed) confirmed.push_back({track, n});
      saved.push_back(Json{{"id", m.id},
                           {"clientId", m.client_id},
                           {"user", m.user},
                           {"title", m.title},
                           {"startedAt", m.started_at},
                           {"status", m.status},
                           {"private", m.is_private},
                           {"closed", m.closed},
                           {"stored", stored},
                           {"confirmed", confirmed}});
    }
    save_json("meetings.json", saved);
  }

  void load_meetings() {
    if (options.data_dir.empty()) return;
    std::ifstream in(options.data_dir / "meetings.json");
    if (!in) return;
    Json saved = Json::parse(in, nullptr, false);
    if (!saved.is_array()) return;
    const auto pieces = [](const Json& list) {
      std::set<std::pair<std::string, std::uint32_t>> out;
      if (!list.is_array()) return out;
      for (const auto& entry : list) {
        if (entry.is_array() && entry.size() == 2 && is_track(entry[0]) && is_u32(entry[1]))
          out.insert({entry[0].get<std::string>(), entry[1].get<std::uint32_t>()});
      }
      return out;
    };
    for (const auto& entry : saved) {
      if (!entry.is_object() || !entry["id"].is_string() || !entry["user"].is_string()) continue;
      Meeting m;
      m.id = entry["id"];
      m.client_id = entry.value("clientId", "");
      m.user = entry["user"];
      m.title = entry.value("title", "Meeting");
      m.started_at = entry.value("startedAt", "");
      m.status = entry.value("status", "recording");
      m.is_private = entry.value("private", false);
      m.closed = entry.value("closed", false);
      m.stored = pieces(entry["stored"]);
      m.confirmed = pieces(entry["confirmed"]);
      meetings[m.id] = std::move(m);
    }
  }

  Tokens issue(const std::string& user, std::string device) {
    Tokens tokens{"at-" + random_text(24), "rt-" + random_text(24)};
    if (device.empty()) device = "dev-" + random_text(9);
    access[tokens.access_token] = {user, device,
                                   Clock::now() + std::chrono::seconds(options.access_lifetime_s)};
    refresh[sha256_b64(tokens.refresh_token)] = {user, device};
    save_refresh();
    return tokens;
  }

  Json token_answer(const Tokens& tokens, const std::string& user, const std::string& device) const {
    return Json{
        {"accessToken", tokens.access_token},
        {"expiresIn", options.access_lifetime_s},
        {"refreshToken", tokens.refresh_token},
        {"deviceId", device},
        {"user",
         {{"id", user}, {"name", "Dev User " + user}, {"email", user + "@devserver.test"}, {"locale", "en"}}},
        {"workspace", {{"id", "ws-dev"}, {"name", "Dev workspace"}, {"role", "owner"}}}};
  }

  // The caller's user, or nothing after answering 401.
  std::optional<std::string> authorise(const httplib::Request& req, httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) != 0) {
      send_error(res, 401, "unauthenticated", "no access token");
      return std::nullopt;
    }
    auto it = access.find(header.substr(7));
    if (it == access.end()) {
      send_error(res, 401, "unauthenticated", "the access token is not known");
      return std::nullopt;
    }
    if (Clock::now() >= it->second.expires) {
      send_error(res, 401, "token_expired", "the access token has expired");
      return std::nullopt;
    }
    return it->second.user;
  }

  Meeting* meeting_of(const std::string& id, const std::string& user, httplib::Response& res) {
    auto it = meetings.find(id);
    if (it == meetings.end() || it->second.user != user) {
      send_error(res, 404, "not_found", "no such meeting");
      return nullptr;
    }
    return &it->second;
  }

  std::string sign_link(const std::string& meeting, const std::string& track, std::uint32_t n,
                        std::uint64_t bytes, const std::string& sha256, std::int64_t expires_ms) const {
    const std::string payload = meeting + "|" + track + "|" + std::to_string(n) + "|" +
                                std::to_string(bytes) + "|" + sha256 + "|" + std::to_string(expires_ms);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                           reinterpret_cast<const unsigned char*>(options.link_secret.data()));
    return b64url(payload) + "." + b64(mac, sizeof mac, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  }

  std::optional<std::vector<std::string>> open_link(const std::string& token) const {
    const auto dot = token.find('.');
    if (dot == std::string::npos) return std::nullopt;
    auto payload = from_b64url(std::string_view(token).substr(0, dot));
    auto mac = from_b64url(std::string_view(token).substr(dot + 1));
    if (!payload || !mac || mac->size() != crypto_auth_hmacsha256_BYTES) return std::nullopt;
    if (crypto_auth_hmacsha256_verify(
            reinterpret_cast<const unsigned char*>(mac->data()),
            reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
            reinterpret_cast<const unsigned char*>(options.link_secret.data())) != 0)
      return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= payload->size(); ++i) {
      if (i == payload->size() || (*payload)[i] == '|') {
        parts.push_back(payload->substr(start, i - start));
        start = i + 1;
      }
    }
    if (parts.size() != 6) return std::nullopt;
    return parts;
  }

  // The first injected fault that matches this request, consumed.
  std::optional<Fault> take_fault(const httplib::Request& req);
  // Answers with the fault instead of the route.
  void serve_fault(const Fault& fault, httplib::Response& res);

  using Route = std::function<void(const httplib::Request&, httplib::Response&)>;
  // A route of a signed-in device: the state locked and the access token checked; `body` gets
  // the caller's user.
  Route signed_in(
      std::function<void(const httplib::Request&, httplib::Response&, const std::string& user)> body) {
    return [this, body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      auto user = authorise(req, res);
      if (!user) return;
      body(req, res, *user);
    };
  }
  // The same, about one of the caller's meetings, named by the path's first match.
  Route on_meeting(std::function<void(const httplib::Request&, httplib::Response&, Meeting&)> body) {
    return signed_in([this, body = std::move(body)](const httplib::Request& req, httplib::Response& res,
                                                    const std::string& user) {
      Meeting* meeting = meeting_of(req.matches[1], user, res);
      if (!meeting) return;
      body(req, res, *meeting);
    });
  }

  void routes();
};

}  // namespace velmor::devserver

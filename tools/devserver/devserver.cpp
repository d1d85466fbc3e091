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

#include "util/text.h"

namespace velmor::devserver {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

constexpr std::uint64_t kMaxPieceBytes = 8 * 1024 * 1024;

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
                const Json& details = nullptr) {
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

}  // namespace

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

  // The first fault for this request, consumed.
  std::optional<Fault> take_fault(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != req.method) continue;
      if (!it->path.empty() && req.path.find(it->path) == std::string::npos) continue;
      Fault fault = *it;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  void serve_fault(const Fault& fault, httplib::Response& res) {
    switch (fault.kind) {
      case Fault::Kind::token_expired:
        send_error(res, 401, "token_expired", "the access token has expired");
        return;
      case Fault::Kind::error: {
        if (fault.code.empty()) {
          res.status = fault.status;
          res.set_content(fault.body, fault.content_type);
          return;
        }
        Json details = nullptr;
        if (fault.retry_after) details = Json{{"retryAfter", *fault.retry_after}};
        send_error(res, fault.status, fault.code, fault.message, details);
        return;
      }
      case Fault::Kind::redirect:
        res.status = fault.status;
        res.set_header("Location", fault.location);
        return;
      case Fault::Kind::drop: {
        res.status = fault.status == 500 ? 200 : fault.status;
        const std::size_t length = fault.announce.value_or(1024);
        res.set_content_provider(length, fault.content_type,
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
      }
      case Fault::Kind::slow:
      case Fault::Kind::answer: {
        res.status = fault.kind == Fault::Kind::slow && fault.status == 500 ? 200 : fault.status;
        auto body = std::make_shared<std::string>(fault.body);
        const int delay = fault.delay_ms;
        const std::size_t step = fault.kind == Fault::Kind::slow ? 1 : 64 * 1024;
        auto writer = [this, body, delay, step](std::size_t offset, httplib::DataSink& sink) {
          if (delay > 0) {
            for (int waited = 0; waited < delay && !stopping; waited += 10)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (stopping) return false;
          if (offset >= body->size()) return false;  // announced more than there is: stall, then close
          const std::size_t n = std::min(step, body->size() - offset);
          return sink.write(body->data() + offset, n);
        };
        if (fault.chunked) {
          res.set_chunked_content_provider(fault.content_type,
                                           [body, writer](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset >= body->size()) {
                                               sink.done();
                                               return true;
                                             }
                                             return writer(offset, sink);
                                           });
        } else {
          const std::size_t length = fault.announce.value_or(body->size());
          res.set_content_provider(
              length, fault.content_type,
              [this, body, writer, length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset >= body->size() && length > body->size()) {
                  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  return false;
                }
                return writer(offset, sink);
              });
        }
        return;
      }
    }
  }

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

void DevServer::State::routes() {
  auto& s = *server;
  const std::string api = "/api/device/v1";

  s.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, Json{{"ok", true}, {"release", "devserver"}});
  });

  s.Get("/device/link", [](const httplib::Request& req, httplib::Response& res) {
    const std::string redirect = req.get_param_value("redirect_uri");
    static const std::regex loopback(R"(^http://127\.0\.0\.1:[0-9]{1,5}/callback$)");
    if (!std::regex_match(redirect, loopback) || req.get_param_value("code_challenge_method") != "S256" ||
        req.get_param_value("code_challenge").size() != 43 || req.get_param_value("state").empty()) {
      res.status = 400;
      res.set_content("<!doctype html><title>Velmor</title><p>This sign-in link is not valid.</p>",
                      "text/html");
      return;
    }
    auto hidden = [&](const char* name) {
      return std::string("<input type=hidden name=") + name + " value=\"" +
             velmor::escape_html(req.get_param_value(name)) + "\">";
    };
    std::string device = req.get_param_value("device_name");
    std::string shown;
    for (char c : device) shown += std::isalnum(static_cast<unsigned char>(c)) || c == ' ' ? c : '?';
    res.set_content("<!doctype html><meta charset=utf-8><title>Velmor sign-in</title><h1>Sign in " + shown +
                        "</h1><form method=post action=\"/device/link/approve\">" + hidden("state") +
                        hidden("code_challenge") + hidden("redirect_uri") +
                        "<label>User <input name=user value=\"dev-user\"></label>"
                        "<button id=approve name=answer value=approve>Approve</button>"
                        "<button id=deny name=answer value=deny>Cancel</button></form>",
                    "text/html");
  });

  s.Post("/device/link/approve", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string redirect = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    const std::string challenge = req.get_param_value("code_challenge");
    static const std::regex loopback(R"(^http://127\.0\.0\.1:[0-9]{1,5}/callback$)");
    if (!std::regex_match(redirect, loopback)) {
      res.status = 400;
      return;
    }
    std::string user = req.get_param_value("user");
    if (user.empty() || !std::all_of(user.begin(), user.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        }))
      user = "dev-user";
    std::string target = redirect + "?state=" + httplib::detail::encode_query_param(state);
    if (req.get_param_value("answer") == "deny") {
      target += "&error=access_denied";
    } else {
      const std::string code = "code-" + random_text(18);
      {
        std::lock_guard lock(mutex);
        codes[code] = {challenge, redirect, user, Clock::now() + std::chrono::minutes(5)};
      }
      target += "&code=" + httplib::detail::encode_query_param(code);
    }
    res.set_redirect(target, 302);
  });

  s.Post(api + "/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req);
    if (!body || !(*body)["grant_type"].is_string())
      return send_error(res, 400, "invalid", "not a token request");
    std::lock_guard lock(mutex);
    const std::string grant = (*body)["grant_type"];
    if (grant == "authorization_code") {
      const Json& code = (*body)["code"];
      const Json& verifier = (*body)["code_verifier"];
      const Json& redirect = (*body)["redirect_uri"];
      if (!code.is_string() || !verifier.is_string() || !redirect.is_string() ||
          !(*body)["device"].is_object())
        return send_error(res, 400, "invalid", "the code request lacks a key");
      auto it = codes.find(code.get<std::string>());
      if (it == codes.end()) return send_error(res, 400, "invalid_grant", "the code is not known");
      PendingCode pending = it->second;
      codes.erase(it);  // a code is good for one exchange, right or wrong
      const std::string v = verifier;
      unsigned char digest[crypto_hash_sha256_BYTES];
      crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(v.data()), v.size());
      if (b64(digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != pending.challenge)
        return send_error(res, 400, "invalid_grant", "the code verifier does not match");
      if (redirect.get<std::string>() != pending.redirect_uri || Clock::now() > pending.expires)
        return send_error(res, 400, "invalid_grant", "the code does not belong to this redirect");
      Tokens tokens = issue(pending.user, "");
      write_file(options.data_dir / "devices" / (access[tokens.access_token].device + ".json"),
                 (*body)["device"].dump());
      return send_json(res, 200, token_answer(tokens, pending.user, access[tokens.access_token].device));
    }
    if (grant == "refresh_token") {
      const Json& token = (*body)["refresh_token"];
      if (!token.is_string() || !(*body)["installId"].is_string())
        return send_error(res, 400, "invalid", "the refresh request lacks a key");
      auto it = refresh.find(sha256_b64(token.get<std::string>()));
      if (it == refresh.end()) return send_error(res, 400, "invalid_grant", "the refresh token is not known");
      auto [user, device] = it->second;
      refresh.erase(it);  // issue() below writes the file without it
      Tokens tokens = issue(user, device);
      return send_json(res, 200, token_answer(tokens, user, device));
    }
    send_error(res, 400, "invalid", "unknown grant");
  });

  s.Post(api + "/revoke",
         signed_in([this](const httplib::Request& req, httplib::Response& res, const std::string&) {
           const std::string device = access[req.get_header_value("Authorization").substr(7)].device;
           std::erase_if(access, [&](const auto& entry) { return entry.second.device == device; });
           std::erase_if(refresh, [&](const auto& entry) { return entry.second.second == device; });
           save_refresh();
           res.status = 204;
         }));

  s.Get(api + "/settings",
        signed_in([this](const httplib::Request&, httplib::Response& res, const std::string&) {
          Json out = settings;
          out["serverTime"] = now_text();
          send_json(res, 200, out);
        }));

  s.Put(api + "/settings",
        signed_in([this](const httplib::Request& req, httplib::Response& res, const std::string&) {
          auto body = json_body(req);
          if (!body) return send_error(res, 400, "invalid", "not a settings update");
          for (const char* key : {"recordMode", "extraApps", "pausedUntil", "language"}) {
            if (body->contains(key)) settings[key] = (*body)[key];
          }
          write_file(options.data_dir / "settings.json", settings.dump(2));
          Json out = settings;
          out["serverTime"] = now_text();
          send_json(res, 200, out);
        }));

  s.Post(api + "/meetings",
         signed_in([this](const httplib::Request& req, httplib::Response& res, const std::string& user) {
           auto body = json_body(req);
           if (!body || !(*body)["clientMeetingId"].is_string() || !(*body)["startedAt"].is_string() ||
               !(*body)["tracks"].is_array() || !(*body)["private"].is_boolean())
             return send_error(res, 400, "invalid", "not a meeting");
           if ((*body)["private"] == true && settings["privateAllowed"] == false)
             return send_error(res, 403, "not_permitted",
                               "private meetings are not allowed in this workspace");
           const std::string client_id = (*body)["clientMeetingId"];
           Meeting* meeting = nullptr;
           for (auto& [id, m] : meetings) {
             if (m.client_id == client_id && m.user == user)
               meeting = &m;  // a repeated create is the same meeting
           }
           if (meeting == nullptr) {
             const std::string id = "m-" + random_text(12);
             meeting = &meetings[id];
             meeting->id = id;
             meeting->client_id = client_id;
             meeting->user = user;
             meeting->started_at = (*body)["startedAt"];
             meeting->is_private = (*body)["private"];
             if ((*body)["windowTitle"].is_string()) meeting->title = (*body)["windowTitle"];
             if (meeting->title.empty()) meeting->title = "Meeting";
             save_meetings();
           }
           write_file(meeting_dir(meeting->id) / "create.json", req.body);
           send_json(res, 200,
                     Json{{"meetingId", meeting->id},
                          {"status", meeting->status},
                          {"pieceSeconds", 600},
                          {"maxPieceBytes", kMaxPieceBytes},
                          {"clockOffsetMs", 0},
                          {"serverTime", now_text()}});
         }));

  s.Get(api + "/meetings/recent",
        signed_in([this](const httplib::Request& req, httplib::Response& res, const std::string& user) {
          const std::string limit_text = req.get_param_value("limit");
          if (limit_text.empty() || limit_text.size() > 3 ||
              !std::all_of(limit_text.begin(), limit_text.end(), ::isdigit))
            return send_error(res, 400, "invalid", "limit must be a number");
          const std::size_t limit = std::stoul(limit_text);
          std::vector<const Meeting*> mine;
          for (const auto& [id, m] : meetings) {
            if (m.user == user) mine.push_back(&m);
          }
          std::sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->started_at > b->started_at; });
          Json items = Json::array();
          for (std::size_t i = 0; i < mine.size() && i < limit; ++i) {
            items.push_back(Json{{"id", mine[i]->id},
                                 {"title", mine[i]->title},
                                 {"startedAt", mine[i]->started_at},
                                 {"durationMin", nullptr},
                                 {"status", mine[i]->status},
                                 {"step", nullptr},
                                 {"queue", nullptr},
                                 {"url", base() + "/meetings/" + mine[i]->id},
                                 {"sentTo", Json::array()}});
          }
          send_json(res, 200, Json{{"items", items}, {"serverTime", now_text()}});
        }));

  s.Patch(api + R"(/meetings/([^/]+))",
          on_meeting([this](const httplib::Request& req, httplib::Response& res, Meeting& meeting) {
            auto body = json_body(req);
            if (!body || (*body)["private"] != true)
              return send_error(res, 400, "invalid", "a device can only mark a meeting private");
            if (settings["privateAllowed"] == false)
              return send_error(res, 403, "not_permitted",
                                "private meetings are not allowed in this workspace");
            meeting.is_private = true;
            save_meetings();
            write_file(meeting_dir(meeting.id) / "private.json", req.body);
            send_json(res, 200, Json{{"private", true}, {"serverTime", now_text()}});
          }));

  s.Post(api + R"(/meetings/([^/]+)/(discard|finish))",
         on_meeting([this](const httplib::Request& req, httplib::Response& res, Meeting& meeting) {
           if (req.matches[2] == "discard") {
             meeting.closed = true;
             meeting.status = "failed";
             save_meetings();
             write_file(meeting_dir(meeting.id) / "discarded.json", req.body);
             return send_json(res, 200, Json{{"discarded", true}, {"serverTime", now_text()}});
           }
           auto body = json_body(req);
           if (!body || !(*body)["pieces"].is_object() || !is_u32((*body)["pieces"]["mic"]) ||
               !is_u32((*body)["pieces"]["call"]))
             return send_error(res, 400, "invalid", "not a finish request");
           if (meeting.closed && meeting.status == "failed")
             return send_error(res, 409, "meeting_closed", "the meeting was discarded");
           meeting.closed = true;
           meeting.status = "processing";
           save_meetings();
           write_file(meeting_dir(meeting.id) / "finish.json", req.body);
           Json missing{{"mic", Json::array()}, {"call", Json::array()}};
           for (const char* track : {"mic", "call"}) {
             const std::uint32_t count = (*body)["pieces"][track];
             bool from_zero = meeting.stored.count({track, 0}) != 0;
             for (std::uint32_t i = 0; i < count; ++i) {
               const std::uint32_t n = from_zero ? i : i + 1;
               if (!meeting.confirmed.count({track, n})) missing[track].push_back(n);
             }
           }
           send_json(res, 200,
                     Json{{"status", meeting.status}, {"missing", missing}, {"serverTime", now_text()}});
         }));

  s.Post(api + R"(/meetings/([^/]+)/pieces/(upload-url|confirm))",
         on_meeting([this](const httplib::Request& req, httplib::Response& res, Meeting& meeting) {
           auto body = json_body(req);
           if (!body || !is_track((*body)["track"]) || !is_u32((*body)["n"]))
             return send_error(res, 400, "invalid", "not a piece");
           const std::string track = (*body)["track"];
           const std::uint32_t n = (*body)["n"];
           if (req.matches[2] == "confirm") {
             if (meeting.confirmed.count({track, n}))
               return send_error(res, 409, "piece_confirmed", "the piece is already confirmed");
             if (!meeting.stored.count({track, n}))
               return send_error(res, 409, "object_missing", "the piece was not uploaded");
             meeting.confirmed.insert({track, n});
             save_meetings();
             Json received{{"mic", Json::array()}, {"call", Json::array()}};
             for (const auto& [t, number] : meeting.confirmed) received[t].push_back(number);
             return send_json(res, 200,
                              Json{{"confirmed", true}, {"received", received}, {"serverTime", now_text()}});
           }
           if (meeting.closed && meeting.status == "failed")
             return send_error(res, 409, "meeting_closed", "the meeting was discarded");
           const Json& bytes = (*body)["bytes"];
           const Json& sha = (*body)["sha256"];
           if (!bytes.is_number_unsigned() || !sha.is_string() || sha.get<std::string>().size() != 44 ||
               !(*body)["startOffsetMs"].is_number_unsigned() || !(*body)["durationMs"].is_number_unsigned())
             return send_error(res, 400, "invalid", "not a piece");
           if (bytes.get<std::uint64_t>() > kMaxPieceBytes)
             return send_error(res, 413, "too_large", "the piece is too large");
           if (meeting.confirmed.count({track, n}))
             return send_error(res, 409, "piece_confirmed", "the piece is already confirmed");
           const auto now = Clock::now();
           const auto expires = links_expired ? now - std::chrono::seconds(1) : now + options.link_lifetime;
           const auto expires_ms =
               std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count();
           const std::string token = sign_link(meeting.id, track, n, bytes, sha, expires_ms);
           send_json(res, 200,
                     Json{{"url", base() + "/upload/" + token},
                          {"method", "PUT"},
                          {"headers",
                           {{"Content-Type", "audio/ogg"},
                            {"content-length", std::to_string(bytes.get<std::uint64_t>())},
                            {"x-amz-checksum-sha256", sha}}},
                          {"key", meeting.id + "/" + track + "-" + std::to_string(n) + ".ogg"},
                          {"expiresAt", time_text(expires)},
                          {"serverTime", time_text(now)}});
         }));

  s.Put("/upload/([A-Za-z0-9_.-]+)", [this](const httplib::Request& req, httplib::Response& res) {
    auto parts = open_link(req.matches[1]);
    if (!parts)
      return send_storage_error(res, 403, "SignatureDoesNotMatch", "The link is not signed by this server.");
    const std::string& meeting_id = (*parts)[0];
    const std::string& track = (*parts)[1];
    const std::uint32_t n = static_cast<std::uint32_t>(std::stoul((*parts)[2]));
    const std::uint64_t bytes = std::stoull((*parts)[3]);
    const std::string& sha = (*parts)[4];
    const std::int64_t expires_ms = std::stoll((*parts)[5]);
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    if (now_ms >= expires_ms) return send_storage_error(res, 403, "AccessDenied", "Request has expired");
    if (req.get_header_value("x-amz-checksum-sha256") != sha ||
        req.get_header_value("Content-Type") != "audio/ogg")
      return send_storage_error(res, 403, "SignatureDoesNotMatch", "A signed header is missing or differs.");
    if (req.get_header_value_count("Content-Length") != 1 ||
        req.get_header_value("Content-Length") != std::to_string(bytes))
      return send_storage_error(res, 400, "IncompleteBody", "The body is not the signed length.");
    if (req.body.size() > kMaxPieceBytes)
      return send_storage_error(res, 400, "EntityTooLarge", "Your proposed upload is too large.");
    if (req.body.size() != bytes)
      return send_storage_error(res, 400, "IncompleteBody", "The body is not the signed length.");
    if (sha256_b64(req.body) != sha)
      return send_storage_error(res, 400, "BadDigest", "The SHA-256 you specified did not match.");
    std::lock_guard lock(mutex);
    auto it = meetings.find(meeting_id);
    if (it == meetings.end()) return send_storage_error(res, 404, "NoSuchBucket", "The meeting is gone.");
    write_file(meeting_dir(meeting_id) / "pieces" / (track + "-" + std::to_string(n) + ".ogg"), req.body);
    it->second.stored.insert({track, n});
    save_meetings();
    res.status = 200;
  });

  s.Put(api + R"(/meetings/([^/]+)/transcripts/(mic|call))",
        on_meeting([this](const httplib::Request& req, httplib::Response& res, Meeting& meeting) {
          auto body = json_body(req);
          if (!body || (*body)["track"] != req.matches[2].str())
            return send_error(res, 400, "invalid", "not a transcript of this track");
          write_file(meeting_dir(meeting.id) / "transcripts" / (req.matches[2].str() + ".json"), req.body);
          send_json(res, 200, Json{{"status", "accepted"}, {"reason", nullptr}, {"serverTime", now_text()}});
        }));

  s.Delete(api + R"(/meetings/([^/]+)/transcripts)",
           on_meeting([this](const httplib::Request&, httplib::Response& res, Meeting& meeting) {
             std::error_code ec;
             std::filesystem::remove_all(meeting_dir(meeting.id) / "transcripts", ec);
             res.status = 204;
           }));

  // Control: faults and sign-ins for scenario tests that run the devserver as a program.
  s.Post("/__devserver/faults", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req);
    if (!body) return send_error(res, 400, "invalid", "not a fault");
    static const std::map<std::string, Fault::Kind> kinds{
        {"error", Fault::Kind::error},   {"token_expired", Fault::Kind::token_expired},
        {"drop", Fault::Kind::drop},     {"slow", Fault::Kind::slow},
        {"answer", Fault::Kind::answer}, {"redirect", Fault::Kind::redirect}};
    Fault fault;
    auto kind = kinds.find(body->value("kind", "error"));
    if (kind == kinds.end()) return send_error(res, 400, "invalid", "unknown fault kind");
    fault.kind = kind->second;
    fault.method = body->value("method", "");
    fault.path = body->value("path", "");
    fault.times = body->value("times", 1);
    fault.status = body->value("status", 500);
    fault.code = body->value("code", "");
    fault.message = body->value("message", "");
    if (body->contains("retryAfter")) fault.retry_after = (*body)["retryAfter"].get<double>();
    fault.body = body->value("body", "");
    fault.content_type = body->value("contentType", "application/json");
    fault.chunked = body->value("chunked", false);
    if (body->contains("announce")) fault.announce = (*body)["announce"].get<std::uint64_t>();
    fault.delay_ms = body->value("delayMs", 0);
    fault.location = body->value("location", "");
    std::lock_guard lock(mutex);
    faults.push_back(fault);
    res.status = 204;
  });
  s.Delete("/__devserver/faults", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    faults.clear();
    res.status = 204;
  });
  // The account's settings as a test wants them (keys the device may not change, too).
  s.Put("/__devserver/settings", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req);
    if (!body || !body->is_object()) return send_error(res, 400, "invalid", "not a settings object");
    std::lock_guard lock(mutex);
    settings.update(*body);
    write_file(options.data_dir / "settings.json", settings.dump(2));
    res.status = 204;
  });
  s.Post("/__devserver/links", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req);
    std::lock_guard lock(mutex);
    links_expired = body && body->value("expired", false);
    res.status = 204;
  });
  s.Post("/__devserver/expire-tokens", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    for (auto& [token, entry] : access) entry.expires = Clock::now();
    res.status = 204;
  });
  s.Post("/__devserver/sign-in", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req);
    const std::string user = body ? body->value("userId", "dev-user") : "dev-user";
    std::lock_guard lock(mutex);
    Tokens tokens = issue(user, "");
    send_json(res, 200, token_answer(tokens, user, access[tokens.access_token].device));
  });
}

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

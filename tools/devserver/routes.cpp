// The device API's routes, and the control routes through which tests steer the server.
#include <httplib.h>

#include <regex>

#include "tools/devserver/state.h"
#include "util/text.h"

namespace velmor::devserver {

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

}  // namespace velmor::devserver

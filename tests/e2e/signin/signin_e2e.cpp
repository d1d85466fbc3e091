// The browser sign-in against the devserver with the desktop's real Secret Service. run.sh starts
// the services; this program is run twice inside them:
//   signin_e2e sign-in <server> <install id>  signs in, playing the browser, and checks the keyring;
//   signin_e2e resume <server> <install id>   a second process that resumes from the keyring and
//                                             sends a pause and its resume through the settings sync;
//   signin_e2e binary <server> <install id>   a refresh credential holding NUL bytes comes back whole.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "api/client.h"
#include "auth/keychain.h"
#include "auth/reach.h"
#include "auth/session.h"
#include "auth/sign_in.h"
#include "endpoints/endpoints.h"
#include "endpoints/url.h"
#include "platform/credentials.h"
#include "settings/sync.h"

namespace {

using namespace velmor;

int fail(const std::string& why) {
  std::fprintf(stderr, "signin_e2e: FAILED: %s\n", why.c_str());
  return 1;
}

std::shared_ptr<auth::session::Session> make_session(const endpoints::Url& server,
                                                     const std::string& install_id,
                                                     std::shared_ptr<api::client::ApiClient>& client) {
  auto store = std::make_shared<auth::keychain::SecretStore>(platform::secret_service_credentials());
  auth::session::Session::Config config{
      install_id, auth::session::DeviceDescription{"E2E computer", "Linux e2e", "1.0.0"}};
  return auth::session::Session::create(
      config, store, SystemClock::shared(), [&](std::weak_ptr<api::AccessTokenSource> tokens) {
        client = api::client::ApiClient::create(endpoints::api_base(server), "1.0.0", tokens);
        return client;
      });
}

std::string hidden_value(const std::string& page, const std::string& name) {
  std::smatch match;
  const std::regex pattern("name=" + name + " value=\"([^\"]*)\"");
  if (!std::regex_search(page, match, pattern)) return {};
  std::string value = match[1];
  // The page escapes the values as HTML; the sign-in values use none of these characters.
  return value;
}

// What a browser does with the sign-in link: load the page, press Approve, follow the redirect.
std::string play_browser(const endpoints::Url& link, int server_port) {
  httplib::Client server("127.0.0.1", server_port);
  auto page = server.Get(link.path() + "?" + link.query());
  if (!page || page->status != 200) return "the sign-in page did not load";
  httplib::Params form{{"state", hidden_value(page->body, "state")},
                       {"code_challenge", hidden_value(page->body, "code_challenge")},
                       {"redirect_uri", hidden_value(page->body, "redirect_uri")},
                       {"user", "e2e-user"},
                       {"answer", "approve"}};
  auto approved = server.Post("/device/link/approve", form);
  if (!approved || approved->status != 302) return "the approve button did not redirect";
  auto location = endpoints::Url::parse(approved->get_header_value("Location"));
  if (!location || location->host() != "127.0.0.1")
    return "the redirect does not go to the loopback listener";
  const std::string text = location->text();
  const auto port_start = text.find(':', std::string("http://").size()) + 1;
  const int port = std::stoi(text.substr(port_start));
  httplib::Client listener("127.0.0.1", port);
  auto done = listener.Get(location->path() + "?" + location->query());
  if (!done || done->status != 200) return "the listener did not answer 200";
  if (done->body.find("<html lang=\"en\" dir=\"ltr\">") == std::string::npos) return "not the done page";
  return {};
}

int sign_in(const endpoints::Url& server, int port, const std::string& install_id) {
  std::shared_ptr<api::client::ApiClient> client;
  auto session = make_session(server, install_id, client);
  std::string browser_failure = "the browser was never opened";
  std::thread browser;
  const auto health = auth::reach::http_client(std::chrono::milliseconds(6'000));
  auth::sign_in::Steps steps{server,
                             [&] { return auth::reach::check(health, server); },
                             [&](const endpoints::Url& link) {
                               browser =
                                   std::thread([&, link] { browser_failure = play_browser(link, port); });
                             },
                             [](bool) {},
                             std::chrono::milliseconds(30'000),
                             {}};
  auto account = auth::sign_in::run(*session, "en-GB", steps);
  if (browser.joinable()) browser.join();
  if (!browser_failure.empty()) return fail(browser_failure);
  if (!account)
    return fail("sign-in ended: " + std::string(auth::loopback::outcome_text(account.error().outcome)) + " " +
                account.error().message);
  if (account->user_id != "e2e-user") return fail("signed in as " + account->user_id);
  if (!session->store().read("refresh:" + install_id)) return fail("the keyring holds no refresh credential");
  std::printf("signed in as %s; the keyring holds refresh:%s\n", account->user_id.c_str(),
              install_id.c_str());
  return 0;
}

struct QuietObserver final : settings::SettingsObserver {
  void settings_applied(const settings::AppliedSettings&) override {}
  void paused_until_changed(std::optional<UtcTime>) override {}
  void settings_cleared() override {}
};

std::string server_settings_file() {
  std::ifstream in(std::string(std::getenv("E2E_TMP")) + "/devserver/settings.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The account's settings through the resumed sign-in: a pause without end, then the resume.
int sync_settings(const std::shared_ptr<auth::session::Session>& session,
                  const std::shared_ptr<api::client::ApiClient>& client) {
  const std::filesystem::path prefs = std::string(std::getenv("XDG_DATA_HOME")) + "/prefs.json";
  auto sync = settings::sync::install({prefs, SystemClock::shared(), std::make_shared<QuietObserver>(),
                                       client, [session]() -> std::optional<std::string> {
                                         auto account = session->current();
                                         if (!account) return std::nullopt;
                                         return account->user_id;
                                       }});
  if (auto read = sync->read(); !read) return fail("the settings could not be read: " + read.error().text());
  const UtcTime no_end{std::chrono::seconds(253'402'300'799)};  // 9999-12-31T23:59:59Z
  sync->save_pause(no_end);
  if (server_settings_file().find("\"pausedUntil\": \"9999-12-31T23:59:59") == std::string::npos)
    return fail("the server did not get the pause");
  sync->save_pause(std::nullopt);
  if (server_settings_file().find("\"pausedUntil\": null") == std::string::npos)
    return fail("the server did not get the resume");
  if (sync->current()->paused_until) return fail("the pause is still in force");
  std::printf("the pause and the resume reached the server\n");
  return 0;
}

int resume(const endpoints::Url& server, const std::string& install_id) {
  std::shared_ptr<api::client::ApiClient> client;
  auto session = make_session(server, install_id, client);
  bool forgot = false;
  auth::session::ResumeHooks hooks;
  hooks.forget_remembered_account = [&] { forgot = true; };
  hooks.sleep = [](std::chrono::milliseconds) { return false; };
  auth::session::resume_sign_in(*session, hooks);
  auto account = session->current();
  if (forgot || !account) return fail("the sign-in was not resumed");
  if (account->user_id != "e2e-user") return fail("resumed as " + account->user_id);
  auto settings = client->send(api::http::Method::get, {"settings"}, {}, std::nullopt, false);
  if (!settings) return fail("an authenticated request failed: " + settings.error().text());
  std::printf("resumed the sign-in of %s from the keyring\n", account->user_id.c_str());
  return sync_settings(session, client);
}

}  // namespace

// The server's refresh credential is opaque: whatever bytes it holds are what the next start sends.
int binary_credential(const std::string& install_id) {
  auto credentials = platform::secret_service_credentials();
  const std::string entry = "refresh:" + install_id + "-binary";
  const std::string value("rt-\0-tail\0", 11);
  if (auto written = credentials->write("com.velmor.desktop", entry, value); !written)
    return fail("the keyring did not take the credential: " + written.error());
  auto read = credentials->read("com.velmor.desktop", entry);
  if (!read || !*read) return fail("the keyring lost the credential");
  if (**read != value)
    return fail("the keyring gave back " + std::to_string((*read)->size()) + " of 11 bytes");
  (void)credentials->remove("com.velmor.desktop", entry);
  std::printf("the keyring keeps a credential with NUL bytes whole\n");
  return 0;
}

// prefs.json started again with a new install id: the real keyring's entry under the old one is
// found by this program's attributes and removed; an entry of another service stays.
int lost_install_id(const endpoints::Url& server, const std::string& old_id) {
  auto credentials = platform::secret_service_credentials();
  if (!credentials->write("com.velmor.desktop", "refresh:" + old_id, "rt-old"))
    return fail("the keyring did not take the old credential");
  if (!credentials->write("com.example.other", "refresh:" + old_id, "theirs"))
    return fail("the keyring did not take another program's credential");
  std::shared_ptr<api::client::ApiClient> client;
  auto session = make_session(server, old_id + "-new", client);
  if (!session->forget_unreachable_sign_in()) return fail("the old sign-in was not found");
  auto old = credentials->read("com.velmor.desktop", "refresh:" + old_id);
  if (!old || *old) return fail("the old credential is still in the keyring");
  auto theirs = credentials->read("com.example.other", "refresh:" + old_id);
  if (!theirs || *theirs != "theirs") return fail("another program's credential was touched");
  if (!session->forget_flag()) return fail("the sign-out is not shown");
  (void)credentials->remove("com.example.other", "refresh:" + old_id);
  std::printf("a sign-in kept under a lost install id is removed from the keyring\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: signin_e2e sign-in|resume <server> <install id>");
  const std::string mode = argv[1];
  auto server = velmor::endpoints::Url::parse(argv[2]);
  if (!server) return fail("not a server address");
  const std::string text = server->text();
  const int port = std::stoi(text.substr(text.rfind(':') + 1));
  if (mode == "sign-in") return sign_in(*server, port, argv[3]);
  if (mode == "resume") return resume(*server, argv[3]);
  if (mode == "binary") return binary_credential(argv[3]);
  if (mode == "lost-id") return lost_install_id(*server, argv[3]);
  return fail("unknown mode " + mode);
}

// velmor-dev-sign-in: signs a development profile in to the devserver without the browser.
// Takes the profile's install id from prefs.json (making the file when there is none, as the
// program itself would), asks the devserver for a refresh credential of the development account,
// and stores it as the program's own keyring entry, so the program's resume signs in at start.
// The credential itself is never printed.
#include <httplib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/keychain.h"
#include "paths/paths.h"
#include "platform/credentials.h"
#include "settings/prefs.h"
#include "util/clock.h"

namespace {

int usage() {
  std::fputs("usage: velmor-dev-sign-in [--server http://127.0.0.1:47800] [--user dev-user]\n", stderr);
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "velmor-dev-sign-in: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmor;
  std::string server = "http://127.0.0.1:47800";
  std::string user = "dev-user";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (arg == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else {
      return usage();
    }
  }
  while (!server.empty() && server.back() == '/') server.pop_back();

  auto places = paths::resolve();
  if (!places) return fail("the program's folders are not known: " + places.error());
  auto prefs = settings::prefs::load_or_default(places->prefs_file, *SystemClock::shared());
  if (!prefs) return fail(prefs.error());
  const std::string install_id = prefs->install_id;

  httplib::Client client(server);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  const nlohmann::json ask = {{"userId", user}};
  auto answer = client.Post("/__devserver/sign-in", ask.dump(), "application/json");
  if (!answer)
    return fail("the devserver at " + server + " did not answer: " + httplib::to_string(answer.error()));
  if (answer->status != 200) return fail("the devserver answered " + std::to_string(answer->status));
  const auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (!body.is_object() || !body["refreshToken"].is_string() || !body["user"].is_object() ||
      !body["user"]["id"].is_string())
    return fail("the devserver's answer holds no refresh credential");

  auth::keychain::SecretStore store(platform::secret_service_credentials());
  const std::string entry = "refresh:" + install_id;
  if (auto written = store.write(entry, body["refreshToken"].get<std::string>()); !written)
    return fail("the keyring did not take the credential: " + written.error());
  std::printf("velmor-dev-sign-in: %s is signed in for install %s (keyring: %s, %s)\n",
              body["user"]["id"].get<std::string>().c_str(), install_id.c_str(), auth::keychain::kService,
              entry.c_str());
  return 0;
}

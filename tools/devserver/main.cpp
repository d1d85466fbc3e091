// velmor-devserver: the local device API server of development builds and scenario tests.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/devserver/devserver.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fputs(
      "usage: velmor-devserver --data DIR [--port N] [--host 127.0.0.1] [--cert PEM --key PEM]\n"
      "                        [--link-lifetime SECONDS] [--access-lifetime SECONDS]\n"
      "Faults: POST /__devserver/faults "
      "{\"kind\":\"error\"|\"token_expired\"|\"drop\"|\"slow\"|\"answer\"|\"redirect\",\n"
      "  "
      "\"method\",\"path\",\"times\",\"status\",\"code\",\"message\",\"retryAfter\",\"body\",\"chunked\","
      "\"announce\",\n"
      "  \"delayMs\",\"location\"}; DELETE /__devserver/faults; POST /__devserver/links {\"expired\":true};\n"
      "  POST /__devserver/expire-tokens; POST /__devserver/sign-in {\"userId\":\"u\"}\n",
      stderr);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  velmor::devserver::Options options;
  options.port = 47800;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--data" && has_value) {
      options.data_dir = argv[++i];
    } else if (arg == "--port" && has_value) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--host" && has_value) {
      options.host = argv[++i];
    } else if (arg == "--cert" && has_value) {
      options.cert_file = argv[++i];
    } else if (arg == "--key" && has_value) {
      options.key_file = argv[++i];
    } else if (arg == "--link-lifetime" && has_value) {
      options.link_lifetime = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (arg == "--access-lifetime" && has_value) {
      options.access_lifetime_s = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    } else {
      return usage();
    }
  }
  if (options.data_dir.empty() || options.cert_file.empty() != options.key_file.empty()) return usage();
  velmor::devserver::DevServer server(options);
  if (auto failure = server.start()) {
    std::fprintf(stderr, "velmor-devserver: %s\n", failure->c_str());
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // The port line lets a test that asked for port 0 find the server.
  std::printf("velmor-devserver listening on %s\n", server.address().c_str());
  std::fflush(stdout);
  while (!g_stop) pause();
  server.stop();
  return 0;
}

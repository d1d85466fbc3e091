// Downloads a signed package of the given size from a loopback server through the update steps and
// reports the growth of the program's anonymous memory (heap, arenas, stacks) while it does, beside
// the goal: the package is stored and verified on disk, so the growth stays far below its size.
//   update_bench MiB
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api/http.h"
#include "platform/shell.h"
#include "update/feed.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr double kGoalGrowthMib = 64.0;

long anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

std::string base64_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

class NoLauncher final : public velmor::platform::InstallerLauncher {
 public:
  velmor::Result<void, std::string> start(const std::vector<std::string>&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 300;
  if (sodium_init() < 0) return 2;
  std::string pattern = (fs::temp_directory_path() / "velmor-update-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path work(pattern);
  const fs::path package = work / "package.exe";
  {
    // "MZ" and then random bytes, written in blocks so the bench itself stays small.
    std::ofstream out(package, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < mib; ++i) {
      randombytes_buf(block.data(), block.size());
      if (i == 0) block[0] = 'M', block[1] = 'Z';
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string sign = "minisign -G -W -p '" + (work / "pk").string() + "' -s '" +
                           (work / "sk").string() + "' >/dev/null 2>&1 && minisign -S -s '" +
                           (work / "sk").string() + "' -m '" + package.string() + "' -x '" +
                           (work / "sig").string() + "' -t 'timestamp:1\tversion:9.0.0' >/dev/null 2>&1";
  if (std::system(sign.c_str()) != 0) {
    std::fprintf(stderr, "minisign could not sign the package\n");
    fs::remove_all(work);
    return 2;
  }

  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string feed = R"({"version":"9.0.0","url":")" + base + R"(/pkg","signature":")" +
                           base64_of_file(work / "sig") + R"("})";
  server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(feed, "application/json");
  });
  server.Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    auto file = std::make_shared<std::ifstream>(package, std::ios::binary);
    res.set_content_provider(fs::file_size(package), "application/octet-stream",
                             [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::string chunk(std::min<std::size_t>(length, 1 << 16), '\0');
                               file->seekg(static_cast<std::streamoff>(offset));
                               file->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                               sink.write(chunk.data(), static_cast<std::size_t>(file->gcount()));
                               return true;
                             });
  });
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);

  velmor::update::FeedOptions options;
  options.config.endpoints = {base + "/latest.json"};
  options.config.pubkey = base64_of_file(work / "pk");
  options.config.require_signed_version = true;
  options.current_version = "1.0.0";
  options.allow_loopback_http = true;
  options.installer.temp_root = work;
  velmor::update::FeedSteps steps(options, std::make_shared<velmor::api::http::Client>(),
                                  std::make_shared<NoLauncher>());

  const long before = anon_kib();
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), anon_kib());
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto checked = steps.check();
  auto downloaded =
      checked ? steps.download() : velmor::Result<void, std::string>(velmor::unexpected(checked.error()));
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  server.stop();
  serving.join();
  fs::remove_all(work);
  if (!downloaded) {
    std::fprintf(stderr, "the download failed: %s\n", downloaded.error().c_str());
    return 2;
  }
  const double growth = static_cast<double>(peak - before) / 1024.0;
  std::printf("package %zu MiB, downloaded and verified in %.1f s\n", mib, took);
  std::printf("anonymous memory growth at its peak: %.1f MiB (goal: below %.0f MiB)\n", growth,
              kGoalGrowthMib);
  return growth < kGoalGrowthMib ? 0 : 1;
}

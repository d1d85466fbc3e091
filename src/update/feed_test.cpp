#include "update/feed.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/fake/recording_launcher.h"
#include "update/minisign.h"
#include "util/testing/temp_dir.h"

namespace velmor::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A key pair made by Debian's minisign, and signatures made with it.
class Signer {
 public:
  explicit Signer(const std::string& name)
      : folder_(fs::temp_directory_path() / ("velmor-sign-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const std::string command = "minisign -G -W -p '" + (folder_ / "pk").string() + "' -s '" +
                                (folder_ / "sk").string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "minisign is installed";
  }
  ~Signer() { fs::remove_all(folder_); }

  // The public key as the configuration carries it: base64 of the key file.
  std::string public_key() const { return base64(read_file(folder_ / "pk")); }

  // The signature as the feed carries it: base64 of the signature file.
  std::string sign(std::string_view package, const std::string& trusted_comment, bool legacy = false) const {
    write_file(folder_ / "package", package);
    const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                                (folder_ / "sk").string() + "' -m '" + (folder_ / "package").string() +
                                "' -x '" + (folder_ / "sig").string() + "' -t '" + trusted_comment +
                                "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return base64(read_file(folder_ / "sig"));
  }

 private:
  fs::path folder_;
};

const Signer& signer() {
  static Signer s("main");
  return s;
}

TEST(Minisign, LegacyAndPrehashedSignaturesAndTheirFaults) {
  const std::string package = "MZ the installer";
  const std::string comment = "timestamp:1\tfile:velmor-setup.exe\tversion:1.2.0";
  for (bool legacy : {true, false}) {
    const std::string signature = signer().sign(package, comment, legacy);
    EXPECT_TRUE(verify_package(bytes_of(package), signer().public_key(), signature, true, "1.2.0"))
        << (legacy ? "legacy" : "prehashed");
  }
  const std::string signature = signer().sign(package, comment);
  std::string changed = package;
  changed[3] ^= 1;
  EXPECT_EQ(verify_minisign(bytes_of(changed), signer().public_key(), signature).error(),
            "The signature verification failed");

  // The signature file's lines, to change one at a time.
  std::vector<unsigned char> raw(signature.size());
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), signature.data(), signature.size(), nullptr, &length,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  const std::string file(reinterpret_cast<const char*>(raw.data()), length);
  std::string tampered_comment = file;
  tampered_comment.replace(tampered_comment.find("version:1.2.0"), 13, "version:1.3.0");
  EXPECT_EQ(verify_minisign(bytes_of(package), signer().public_key(), base64(tampered_comment)).error(),
            "The signature verification failed");
  std::string tampered_global = file;
  const auto global_at = tampered_global.rfind('\n', tampered_global.size() - 2) + 1;
  tampered_global[global_at + 5] = tampered_global[global_at + 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify_minisign(bytes_of(package), signer().public_key(), base64(tampered_global)).error(),
            "The signature verification failed");

  Signer other("other");
  EXPECT_EQ(verify_minisign(bytes_of(package), other.public_key(), signature).error(),
            "The signature was created with a different key than the one provided");
  EXPECT_EQ(verify_minisign(bytes_of(package), signer().public_key(), "not base64!").error(),
            "Invalid encoding in minisign data");
}

TEST(Minisign, SignedVersionRule) {
  struct Case {
    const char* comment;
    const char* feed_version;
    bool ok;
  };
  for (auto [comment, feed_version, ok] : {Case{"file:x\tversion:1.2.0", "1.2.0", true},
                                           {"version:v1.2.0", "1.2.0", true},
                                           {"version:1.2.0", "v1.2.0", true},
                                           {"version:1.2.0+b1", "1.2.0+b2", false},
                                           {"version:1.2.0+b1", "1.2.0+b1", true},
                                           {"version:1.2.1", "1.2.0", false},
                                           {"version:1.2.0-rc.1", "1.2.0", false},
                                           {"version:banana", "banana", true}}) {
    EXPECT_EQ(check_signed_version(comment, feed_version).has_value(), ok)
        << comment << " / " << feed_version;
  }
  EXPECT_EQ(
      check_signed_version("version:1.2.1", "1.2.0").error(),
      "The update was signed for version 1.2.1 but the update endpoint announced version 1.2.0. The endpoint "
      "response may have been tampered with to force installing a different release.");
  EXPECT_EQ(
      check_signed_version("timestamp:1\tfile:x", "1.2.0").error(),
      "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
      "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
}

// A feed and package host on the loopback address, answering from a table of paths.
class FeedServer {
 public:
  FeedServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(httplib::Response&)> handler;
      {
        std::lock_guard lock(mutex_);
        auto found = routes_.find(req.path);
        if (found != routes_.end()) handler = found->second;
      }
      ++hits_;
      if (handler) {
        handler(res);
      } else {
        res.status = 404;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~FeedServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void answer(const std::string& path, int status, std::string body, std::string type = "application/json") {
    route(path, [status, body, type](httplib::Response& res) {
      res.status = status;
      if (status != 204) res.set_content(body, type);
    });
  }
  void answer_slowly(const std::string& path) {
    route(path, [this](httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         sink.write("MZ", 2);
                                         for (int i = 0; i < 100 && !stopping_; ++i)
                                           std::this_thread::sleep_for(50ms);
                                         sink.done();
                                         return true;
                                       });
    });
  }
  void redirect(const std::string& path, const std::string& to) {
    route(path, [to](httplib::Response& res) { res.set_redirect(to); });
  }
  int hits() const { return hits_; }

 private:
  void route(const std::string& path, std::function<void(httplib::Response&)> handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
  }

  std::mutex mutex_;
  std::map<std::string, std::function<void(httplib::Response&)>> routes_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> hits_{0};
  std::atomic<bool> stopping_{false};
};

// The version a check found, or a text naming what went wrong.
std::string found(const Result<std::optional<std::string>, std::string>& result) {
  if (!result) return "error: " + result.error();
  return result->value_or("nothing");
}

struct FeedFixture {
  FeedServer server;
  std::shared_ptr<api::http::Client> http = std::make_shared<api::http::Client>();
  std::shared_ptr<platform::fake::RecordingLauncher> launcher =
      std::make_shared<platform::fake::RecordingLauncher>();
  fs::path temp = fs::temp_directory_path() / ("velmor-update-test-" + std::to_string(::getpid()));

  FeedFixture() {
    fs::remove_all(temp);
    fs::create_directories(temp);
  }
  ~FeedFixture() { fs::remove_all(temp); }

  FeedSteps steps(std::vector<std::string> endpoints, std::string running = "1.0.8") {
    FeedOptions options;
    options.config.endpoints = std::move(endpoints);
    options.config.pubkey = signer().public_key();
    options.config.require_signed_version = true;
    options.current_version = std::move(running);
    options.allow_loopback_http = true;
    options.installer.temp_root = temp;
    options.low_speed_time = 1s;
    options.max_package_bytes = 64 * 1024;
    return FeedSteps(std::move(options), http, launcher);
  }

  // A release document for `version` whose package at /pkg is signed for `signed_version`.
  void publish(const std::string& version, const std::string& package, const std::string& signed_version,
               const std::string& path = "/latest.json") {
    const std::string signature = signer().sign(package, "timestamp:1\tversion:" + signed_version);
    server.answer("/pkg", 200, package, "application/octet-stream");
    server.answer(path, 200,
                  R"({"version":")" + version +
                      R"(","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{)"
                      R"("windows-x86_64-nsis":{"url":")" +
                      server.url("/pkg") + R"(","signature":")" + signature + R"("}}})");
  }
};

TEST(FeedCheck, AnswersOfTheFeed) {
  FeedFixture f;
  f.server.answer("/none", 204, "");
  f.server.answer("/missing", 404, "");
  f.server.answer("/garbage", 200, "<html>", "text/html");
  f.server.answer("/noversion", 200, R"({"notes":"x"})");
  f.server.answer("/msi", 200,
                  R"({"version":"2.0.0","platforms":{"windows-x86_64-msi":{"url":"u","signature":"s"}}})");
  f.server.answer("/flat", 200, R"({"name":"v2.0.0","url":"https://h/p.exe"})");
  f.server.answer("/generic", 200,
                  R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
  f.server.answer("/baddate", 200, R"({"version":"2.0.0","pub_date":"yesterday","url":"u","signature":"s"})");
  f.server.answer("/second", 200, R"({"version":"2.0.0","url":"u","signature":"s"})");

  auto none = f.steps({f.server.url("/none"), f.server.url("/second")}).check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "204 ends the check whatever endpoints remain";
  EXPECT_EQ(f.steps({f.server.url("/missing")}).check().error(),
            "Could not fetch a valid release JSON from the remote");
  const int hits = f.server.hits();
  auto garbage = f.steps({f.server.url("/garbage"), f.server.url("/second")}).check();
  ASSERT_FALSE(garbage);
  EXPECT_EQ(f.server.hits(), hits + 1) << "a 200 that is not JSON stops at once";
  EXPECT_EQ(found(f.steps({f.server.url("/noversion"), f.server.url("/second")}).check()), "2.0.0")
      << "JSON without a version lets the next endpoint answer";
  EXPECT_EQ(
      f.steps({f.server.url("/msi")}).check().error(),
      "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
      "response `platforms` object");
  EXPECT_EQ(f.steps({f.server.url("/flat")}).check().error(),
            "the `signature` field was not set on the updater response");
  EXPECT_EQ(found(f.steps({f.server.url("/generic")}).check()), "2.0.0");
  EXPECT_EQ(f.steps({f.server.url("/baddate")}).check().error().rfind("invalid value for `pub_date`: ", 0),
            0u);
  EXPECT_EQ(f.steps({"ftp://127.0.0.1/x"}).check().error(), "the update endpoint is not an https address");
  EXPECT_EQ(f.steps({}).check().error(), "Updater does not have any endpoints set.");
}

TEST(FeedCheck, OnlyAStrictlyNewerVersionIsTaken) {
  FeedFixture f;
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  for (auto [offered, running, newer] : {Case{"1.0.9-beta.1", "1.0.8", true},
                                         {"1.0.8-beta.1", "1.0.8", false},
                                         {"1.0.8", "1.0.8", false},
                                         {"v1.0.9", "1.0.8", true},
                                         {"1.0.7", "1.0.8", false},
                                         {"1.0.9+b5", "1.0.9", false}}) {
    const std::string path = std::string("/v") + std::to_string(f.server.hits()) + offered;
    f.server.answer(path, 200, std::string(R"({"version":")") + offered + R"(","url":"u","signature":"s"})");
    auto result = f.steps({f.server.url(path)}, running).check();
    ASSERT_TRUE(result) << offered;
    EXPECT_EQ(result->has_value(), newer) << offered << " against " << running;
  }
}

TEST(FeedDownload, SignedPackageIsKeptAndInstalledFromAPrivateFolder) {
  FeedFixture f;
  const std::string package = "MZ" + std::string(4096, 'x');
  f.publish("1.2.0", package, "v1.2.0");
  auto steps = f.steps({f.server.url("/latest.json")});
  ASSERT_EQ(found(steps.check()), "1.2.0");
  ASSERT_TRUE(steps.download());
  const int hits = f.server.hits();
  ASSERT_TRUE(steps.download()) << "the same release twice";
  EXPECT_EQ(f.server.hits(), hits) << "is fetched once";
  // The package waits on disk, in a folder of the user's alone, not in memory.
  const auto kept = steps.slot().downloaded->package->path();
  EXPECT_EQ(kept.parent_path().parent_path(), f.temp);
  EXPECT_EQ(fs::status(kept.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(velmor::testing::read_text(kept), package);
  ASSERT_TRUE(steps.install());
  const auto launches = f.launcher->launches();
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_EQ(launches[0].argv.size(), 3u);
  EXPECT_EQ(fs::path(launches[0].argv[0]).filename(), "velmor-setup.exe");
  EXPECT_EQ(std::vector<std::string>(launches[0].argv.begin() + 1, launches[0].argv.end()),
            (std::vector<std::string>{"/P", "/UPDATE"}));
  EXPECT_EQ(launches[0].folder_mode, 0700u);
  std::array<unsigned char, 32> want{};
  std::array<unsigned char, 32> got{};
  crypto_hash_sha256(want.data(), bytes_of(package).data(), package.size());
  crypto_hash_sha256(got.data(), bytes_of(launches[0].installer_bytes).data(),
                     launches[0].installer_bytes.size());
  EXPECT_EQ(want, got);
}

TEST(FeedDownload, RefusedPackages) {
  struct Case {
    const char* feed_version;
    const char* signed_version;
    const char* error;
  };
  for (auto [feed_version, signed_version, error] :
       {Case{"1.2.0+b2", "1.2.0+b1", "The update was signed for version 1.2.0+b1 but"},
        {"1.2.0", "1.3.0", "The update was signed for version 1.3.0 but"}}) {
    FeedFixture f;
    f.publish(feed_version, "MZ package", signed_version);
    auto steps = f.steps({f.server.url("/latest.json")});
    ASSERT_TRUE(steps.check());
    const auto downloaded = steps.download();
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().rfind(error, 0), 0u) << downloaded.error();
    EXPECT_FALSE(steps.slot().downloaded);
    EXPECT_TRUE(fs::is_empty(f.temp)) << "a refused package is not kept on disk";
  }
  FeedFixture f;
  const std::string package = "MZ package";
  const std::string signature = signer().sign(package, "timestamp:1\tfile:velmor-setup.exe");
  f.server.answer("/pkg", 200, package, "application/octet-stream");
  f.server.answer(
      "/latest.json", 200,
      R"({"version":"1.2.0","url":")" + f.server.url("/pkg") + R"(","signature":")" + signature + R"("})");
  auto steps = f.steps({f.server.url("/latest.json")});
  ASSERT_TRUE(steps.check());
  EXPECT_EQ(steps.download().error().rfind("The update signature does not specify the version", 0), 0u);
  EXPECT_FALSE(steps.slot().downloaded) << "nothing stored";
}

TEST(FeedDownload, TransportLimits) {
  FeedFixture f;
  f.server.answer("/big", 200, "MZ" + std::string(100 * 1024, 'x'), "application/octet-stream");
  f.server.answer_slowly("/slow");
  f.server.answer("/gone", 404, "");
  f.server.redirect("/bounce", f.server.url("/big"));
  struct Case {
    std::string url;
    std::string error;
  };
  // The redirect goes to http, which is refused.
  for (const auto& [url, error] :
       {Case{f.server.url("/big"), "the update package is larger than allowed"},
        {f.server.url("/gone"), "`Download request failed with status: 404 Not Found`"},
        {f.server.url("/bounce"), "Unsupported protocol"},
        {f.server.url("/slow"), "Timeout was reached"},
        {"http://192.0.2.1/pkg.exe", "the update package address is not https"}}) {
    f.server.answer("/latest.json", 200, R"({"version":"1.2.0","url":")" + url + R"(","signature":"s"})");
    auto steps = f.steps({f.server.url("/latest.json")});
    ASSERT_TRUE(steps.check()) << url;
    const auto downloaded = steps.download();
    ASSERT_FALSE(downloaded) << url;
    if (!error.empty()) {
      EXPECT_EQ(downloaded.error(), error) << url;
    }
    EXPECT_FALSE(steps.slot().downloaded) << url;
    EXPECT_TRUE(fs::is_empty(f.temp)) << url << ": a failed download leaves no file behind";
  }
}

std::string zip_with(const std::string& entry, const std::string& content) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  zip_source_t* file = zip_source_buffer(archive, content.data(), content.size(), 0);
  zip_file_add(archive, entry.c_str(), file, ZIP_FL_ENC_UTF_8);
  zip_close(archive);
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  const auto size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

TEST(Installer, PackageKindsAndArchives) {
  const fs::path temp = fs::temp_directory_path() / ("velmor-installer-test-" + std::to_string(::getpid()));
  fs::remove_all(temp);
  fs::create_directories(temp);
  InstallerOptions options;
  options.temp_root = temp;
  platform::fake::RecordingLauncher launcher;
  EXPECT_EQ(launch_installer(bytes_of("#!/bin/sh\n"), options, launcher).error(),
            "invalid updater binary format");
  EXPECT_EQ(launch_installer(bytes_of(zip_with("../x.exe", "MZ")), options, launcher).error(),
            "the archive names its installer outside its folder");
  EXPECT_EQ(launch_installer(bytes_of(zip_with("readme.txt", "hi")), options, launcher).error(),
            "binary for the current target not found in the archive");
  EXPECT_TRUE(launcher.launches().empty());
  EXPECT_TRUE(fs::is_empty(temp)) << "refused packages leave no folder behind";
  ASSERT_TRUE(launch_installer(bytes_of(zip_with("setup/Velmor.MSI", "msi bytes")), options, launcher));
  const auto launch = launcher.launches().at(0);
  EXPECT_EQ(launch.argv.at(0), "msiexec");
  EXPECT_EQ(fs::path(launch.argv.at(2)).filename(), "velmor-setup.msi");
  EXPECT_EQ(launch.installer_bytes, "msi bytes");
  EXPECT_EQ(std::vector<std::string>(launch.argv.begin() + 3, launch.argv.end()),
            (std::vector<std::string>{"/passive", "/promptrestart"}));
  EXPECT_EQ(installer_command(InstallerKind::exe, "/f/s.exe", "quiet"),
            (std::vector<std::string>{"/f/s.exe", "/S", "/UPDATE"}));
  EXPECT_EQ(installer_command(InstallerKind::exe, "/f/s.exe", "basicUi"),
            (std::vector<std::string>{"/f/s.exe", "/UPDATE"}));
  // The system's own launcher cannot run a Windows installer here: the launch fails with its text.
  auto system_launcher = platform::make_installer_launcher();
  auto failed = launch_installer(bytes_of("MZ not really"), options, *system_launcher);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  fs::remove_all(temp);
}

TEST(FeedInstall, EmptiesTheSlotOnEveryFailure) {
  FeedFixture f;
  f.publish("1.2.0", "MZ one", "1.2.0");
  auto steps = f.steps({f.server.url("/latest.json")});
  ASSERT_TRUE(steps.check());
  EXPECT_EQ(steps.install().error(), "nothing was downloaded");
  EXPECT_FALSE(steps.slot().update);
  ASSERT_TRUE(steps.check());
  ASSERT_TRUE(steps.download());
  // The feed now names another release: the package in the slot is not it.
  f.publish("1.3.0", "MZ two", "1.3.0");
  ASSERT_EQ(found(steps.check()), "1.3.0");
  EXPECT_EQ(steps.install().error(), "the downloaded update is not the one the feed names");
  EXPECT_FALSE(steps.slot().update);
  EXPECT_FALSE(steps.slot().downloaded);
  EXPECT_TRUE(fs::is_empty(f.temp)) << "an emptied slot takes its package file with it";
  EXPECT_TRUE(f.launcher->launches().empty());
}

}  // namespace
}  // namespace velmor::update

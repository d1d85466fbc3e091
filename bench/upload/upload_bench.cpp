// A meeting's pieces sent through the device API client as the upload worker sends them (the
// upload link, the PUT of the file to it, the confirm), beside curl sending the same bytes with
// the same requests to the same local devserver, over HTTP and over HTTPS (a certificate made here,
// trusted by both sides beside the system's). Prints each side's throughput and CPU time per MB (this
// process's for the client, the curl processes' for the peer), the ratios and the goals: at least 0.8 x
// curl's throughput, at most 1.5 x its CPU per MB.
//   upload_bench DEVSERVER CURL_PEER PIECES BYTES ROUNDS
// CURL_PEER is upload_curl_peer (bench/upload/curl_peer.cpp): one process with libcurl, one kept-alive
// connection, the same three requests per piece.
#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/http.h"
#include "util/child.h"
#include "util/uuid.h"

namespace fs = std::filesystem;
namespace api = velmor::api;

namespace {

constexpr double kGoalThroughput = 0.8;  // at least, times curl's
constexpr double kGoalCpu = 1.5;         // at most, times curl's CPU per MB
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Piece {
  std::uint32_t n = 0;
  fs::path path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// One side's best round: the highest throughput and, separately, the lowest CPU per MB, so a
// round slowed by other work on the machine does not decide.
struct Figures {
  double mb_per_s = 0;
  double cpu_ms_per_mb = 1e300;
  void add(double mb, double wall_ms, double cpu_ms) {
    mb_per_s = std::max(mb_per_s, mb / (wall_ms / 1000.0));
    cpu_ms_per_mb = std::min(cpu_ms_per_mb, cpu_ms / mb);
  }
};

class Tokens final : public api::AccessTokenSource {
 public:
  explicit Tokens(std::string token) : token_(std::move(token)) {}
  velmor::Result<std::string, api::ApiError> access_token() override { return token_; }
  velmor::Result<std::string, api::ApiError> access_token_for(const std::string&) override { return token_; }
  velmor::Result<void, api::ApiError> refresh_access_token(const std::string&) override {
    return velmor::unexpected(
        api::ApiError{"no refresh in the bench", api::ApiErrorCode::unauthenticated, std::nullopt, 401});
  }

 private:
  std::string token_;
};

double cpu_ms_self() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return out;
}

// Reads the devserver's "listening on <address>" line.
std::string server_address(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  ::close(fd);
  const std::string mark = "listening on ";
  const auto at = line.find(mark);
  return at == std::string::npos ? std::string() : line.substr(at + mark.size());
}

std::optional<std::string> sign_in(const std::string& address, const std::string& ca_file) {
  api::http::Client http(api::http::ClientOptions{.ca_file = ca_file});
  api::http::Request request;
  request.method = api::http::Method::post;
  request.url = address + "__devserver/sign-in";
  request.headers = {"Content-Type: application/json"};
  const std::string body = R"({"userId":"bench"})";
  request.body = body;
  const auto answer = http.perform(request);
  const auto key = answer.body.find("\"accessToken\":\"");
  if (!answer.complete || answer.status != 200 || key == std::string::npos) return std::nullopt;
  const auto start = key + 15;
  return answer.body.substr(start, answer.body.find('"', start) - start);
}

std::optional<std::string> new_meeting(api::client::ApiClient& client) {
  velmor::formats::CreateMeetingRequest request;
  request.client_meeting_id = velmor::uuid_v4();
  request.started_at = velmor::UtcTime{std::chrono::milliseconds(1767225600250)};
  request.tracks = {velmor::formats::Track::mic, velmor::formats::Track::call};
  request.app_version = "bench";
  request.os.version = "6.1.0";
  auto created = client.create_meeting(request);
  if (!created) {
    std::fprintf(stderr, "the meeting could not be made: %s (%s)\n", created.error().text().c_str(),
                 created.error().message.c_str());
    return std::nullopt;
  }
  return created->meeting_id;
}

// The worker's three requests for each piece, in its order.
bool client_round(api::client::ApiClient& client, const std::string& meeting,
                  const std::vector<Piece>& pieces, Figures& figures, double mb) {
  const double cpu_before = cpu_ms_self();
  const auto start = std::chrono::steady_clock::now();
  for (const Piece& piece : pieces) {
    velmor::formats::UploadLinkRequest request{
        velmor::formats::Track::mic, piece.n, piece.bytes, piece.sha256, 0, 600'000};
    auto link = client.piece_upload_link(meeting, request);
    if (!link) {
      std::fprintf(stderr, "link %u: %s\n", piece.n, link.error().text().c_str());
      return false;
    }
    if (auto sent = client.upload_to_link(link->url, link->headers, piece.path); !sent) {
      std::fprintf(stderr, "upload %u: %s\n", piece.n, sent.error().text().c_str());
      return false;
    }
    auto confirmed = client.confirm_piece(meeting, {velmor::formats::Track::mic, piece.n});
    if (!confirmed) {
      std::fprintf(stderr, "confirm %u: %s\n", piece.n, confirmed.error().text().c_str());
      return false;
    }
  }
  figures.add(mb, ms_since(start), cpu_ms_self() - cpu_before);
  return true;
}

// The libcurl peer's own figures, and what starting its process cost this round.
bool curl_round(const fs::path& peer, const std::string& api_base, const std::string& ca_file,
                const std::string& token, const std::string& meeting, const fs::path& manifest, Figures& figures,
                std::vector<double>& start_cpu, double mb) {
  std::vector<std::string> args{api_base, meeting, manifest.string()};
  if (!ca_file.empty()) args.push_back(ca_file);
  auto child = velmor::ChildProcess::start(velmor::ChildCommand{peer, args, {{"UPLOAD_TOKEN", token}}});
  if (!child) {
    std::fprintf(stderr, "the curl peer did not start: %s\n", child.error().c_str());
    return false;
  }
  child->close_input();
  const std::string out = read_all(child->take_output());
  const std::string errors = read_all(child->take_error());
  const int status = child->wait();
  double wall_ms = 0, cpu_ms = 0, start_cpu_ms = 0;
  std::istringstream in(out);
  if (status != 0 || !(in >> wall_ms >> cpu_ms >> start_cpu_ms)) {
    std::fprintf(stderr, "the curl peer failed (status %d): %s%s\n", status, out.c_str(), errors.c_str());
    return false;
  }
  figures.add(mb, wall_ms, cpu_ms);
  start_cpu.push_back(start_cpu_ms);
  return true;
}

// A self-signed certificate for 127.0.0.1, as the tests make theirs.
bool make_certificate(const fs::path& cert, const fs::path& key) {
  auto openssl = velmor::ChildProcess::start(
      velmor::ChildCommand{"/usr/bin/openssl",
                           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                            "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert.string()},
                           {}});
  if (!openssl) return false;
  openssl->close_input();
  read_all(openssl->take_output());
  read_all(openssl->take_error());
  if (openssl->wait() == 0) return true;
  std::fprintf(stderr, "openssl could not make the certificate\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: upload_bench DEVSERVER CURL_PEER PIECES BYTES ROUNDS\n");
    return 2;
  }
  const fs::path devserver = argv[1], curl_peer = argv[2];
  const std::size_t count = std::stoul(argv[3]), bytes = std::stoul(argv[4]);
  const int rounds = std::max(1, std::atoi(argv[5]));
  if (sodium_init() < 0) return 2;

  std::string pattern = (fs::temp_directory_path() / "velmor-upload-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path work(pattern);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{work};

  // Random bytes, so nothing on the way can make them smaller; hashed beforehand, as the journal
  // holds each piece's hash from when it closed.
  std::vector<Piece> pieces;
  {
    std::ofstream manifest(work / "manifest");
    std::string block(bytes, '\0');
    for (std::uint32_t n = 0; n < count; ++n) {
      randombytes_buf(block.data(), block.size());
      Piece piece{n, work / ("mic-" + std::to_string(n) + ".ogg"), bytes, sha256_base64(block)};
      std::ofstream(piece.path, std::ios::binary)
          .write(block.data(), static_cast<std::streamsize>(block.size()));
      manifest << "mic " << n << ' ' << piece.path.string() << ' ' << bytes << ' ' << piece.sha256 << '\n';
      pieces.push_back(std::move(piece));
    }
  }
  const double mb = static_cast<double>(count * bytes) / 1e6;

  const fs::path cert = work / "cert.pem", key = work / "key.pem";
  if (!make_certificate(cert, key)) return 2;
  // Both sides trust the system's certificates and the one made here, so each reads a bundle of
  // the size the program reads.
  const fs::path bundle = work / "bundle.pem";
  {
    std::ofstream out(bundle, std::ios::binary);
    out << std::ifstream(kSystemBundle, std::ios::binary).rdbuf()
        << std::ifstream(cert, std::ios::binary).rdbuf();
  }

  bool met = true;
  std::printf("%zu pieces of %.2f MB, best of %d rounds a side (link, PUT, confirm each)\n", count,
              static_cast<double>(bytes) / 1e6, rounds);
  for (const bool tls : {false, true}) {
    // The sides take turns, each round on a devserver of its own (it keeps what it receives), so
    // both meet the same machine and nothing piles up.
    const std::string ca_file = tls ? bundle.string() : std::string();
    Figures ours, peer;
    std::vector<double> start_cpu_ms;
    for (int round = 0; round < rounds; ++round) {
      const fs::path data = work / ("server-" + std::to_string(round));
      std::vector<std::string> arguments{"--data", data.string(), "--port", "0"};
      if (tls) arguments.insert(arguments.end(), {"--cert", cert.string(), "--key", key.string()});
      auto server = velmor::ChildProcess::start(velmor::ChildCommand{devserver, arguments, {}});
      if (!server) {
        std::fprintf(stderr, "the devserver did not start: %s\n", server.error().c_str());
        return 2;
      }
      const std::string address = server_address(server->take_output());
      const auto token = address.empty() ? std::nullopt : sign_in(address, ca_file);
      if (!token) {
        std::fprintf(stderr, "the devserver did not answer its sign-in\n");
        return 2;
      }
      std::string why;
      // The client only borrows its token source.
      const auto tokens = std::make_shared<Tokens>(*token);
      api::client::Options options;
      options.ca_file = ca_file;
      auto client = api::client::ApiClient::create(
          velmor::endpoints::Url::parse(address, why)->with_segments({"api", "device", "v1"}), "bench",
          tokens, options);
      // Who goes first alternates, so neither side always meets the fresh server.
      for (const bool peer_turn : {round % 2 == 1, round % 2 == 0}) {
        auto meeting = new_meeting(*client);
        if (!meeting) return 2;
        const bool done = peer_turn
                              ? curl_round(curl_peer, address + "api/device/v1/", ca_file, *token, *meeting,
                                           work / "manifest", peer, start_cpu_ms, mb)
                              : client_round(*client, *meeting, pieces, ours, mb);
        if (!done) return 2;
      }
      server->kill_and_wait();
      fs::remove_all(data);
    }
    std::sort(start_cpu_ms.begin(), start_cpu_ms.end());
    const double start_cpu = start_cpu_ms[start_cpu_ms.size() / 2];
    const double speed = ours.mb_per_s / peer.mb_per_s;
    const double cpu = ours.cpu_ms_per_mb / peer.cpu_ms_per_mb;
    met = met && speed >= kGoalThroughput && cpu <= kGoalCpu;
    std::printf("%-20s %10s %14s\n", tls ? "over HTTPS" : "over HTTP", "MB/s", "CPU ms per MB");
    std::printf("%-20s %10.1f %14.2f\n", "  device client", ours.mb_per_s, ours.cpu_ms_per_mb);
    std::printf("%-20s %10.1f %14.2f\n", "  curl", peer.mb_per_s, peer.cpu_ms_per_mb);
    std::printf(
        "  besides, starting curl's process and libcurl: %.0f ms, %.2f ms per MB (median, not counted)\n",
        start_cpu, start_cpu / mb);
    std::printf("  throughput %.2f x curl's (goal >= %.1f x) %s\n", speed, kGoalThroughput,
                speed >= kGoalThroughput ? "met" : "MISSED");
    std::printf("  CPU per MB %.2f x curl's (goal <= %.1f x) %s\n", cpu, kGoalCpu,
                cpu <= kGoalCpu ? "met" : "MISSED");
  }
  return met ? 0 : 1;
}

// libcurl sending a meeting's pieces the way the upload road does, in one process on one kept-alive
// connection: for each piece the upload link, the PUT of the file to it with exactly the link's
// headers, and the confirm, each with the device API's headers. The upload bench's peer: the same
// library as the device client and nothing around it.
//   UPLOAD_TOKEN=... upload_curl_peer API_BASE MEETING_ID MANIFEST [CA_FILE]
// API_BASE ends in "/api/device/v1/"; each MANIFEST line is "track n path bytes sha256"; CA_FILE,
// when given, is the certificate bundle an https server is trusted with.
// Prints "wall_ms cpu_ms start_cpu_ms": the wall time of the road and this process's CPU time over
// it, then the CPU time the process took to start and set libcurl up, before the first request.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The trust store read once for the run and handed to every new TLS connection, as the device
// client does: left to itself libcurl reads the bundle again for each connection, and the devserver
// ends a kept-alive connection after a few requests.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

class Road {
 public:
  Road(std::string api_base, const std::string& meeting, std::string ca_file, const std::string& token)
      : pieces_url_(api_base + "meetings/" + meeting + "/pieces"), ca_file_(std::move(ca_file)) {
    curl_ = curl_easy_init();
    if (!ca_file_.empty()) {
      store_ = X509_STORE_new();
      if (!store_ || X509_STORE_load_file(store_, ca_file_.c_str()) != 1) {
        std::fprintf(stderr, "the certificate bundle %s could not be read\n", ca_file_.c_str());
        std::exit(1);
      }
      X509_STORE_set_flags(store_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
      curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
      curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, store_);
      curl_easy_setopt(curl_, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    }
    char device_time[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(device_time, sizeof device_time, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&now));
    for (const std::string& line : {"Authorization: Bearer " + token, std::string("x-device-time: ") + device_time,
                                    std::string("x-app-version: bench"), std::string("Content-Type: application/json"),
                                    std::string("Accept:"), std::string("Expect:")}) {
      api_headers_ = curl_slist_append(api_headers_, line.c_str());
    }
  }
  ~Road() {
    curl_slist_free_all(api_headers_);
    if (curl_) curl_easy_cleanup(curl_);
    if (store_) X509_STORE_free(store_);
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // One piece's three requests; false, with the reason on standard error, on anything but 2xx.
  bool send(const std::string& track, const std::string& n, const std::string& path, const std::string& bytes,
            const std::string& sha) {
    const std::string link_body = "{\"track\":\"" + track + "\",\"n\":" + n + ",\"bytes\":" + bytes +
                                  ",\"sha256\":\"" + sha + "\",\"startOffsetMs\":0,\"durationMs\":600000}";
    std::string link;
    if (!post(pieces_url_ + "/upload-url", link_body, &link)) return false;
    std::smatch url, headers;
    if (!std::regex_search(link, url, std::regex("\"url\":\"([^\"]*)\"")) ||
        !std::regex_search(link, headers, std::regex("\"headers\":\\{([^}]*)\\}"))) {
      std::fprintf(stderr, "no link for %s %s: %s\n", track.c_str(), n.c_str(), link.c_str());
      return false;
    }
    curl_slist* put_headers = nullptr;
    const std::string fields = headers[1].str();
    const std::regex pair("\"([^\"]*)\":\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(fields.begin(), fields.end(), pair); it != std::sregex_iterator(); ++it) {
      put_headers = curl_slist_append(put_headers, ((*it)[1].str() + ": " + (*it)[2].str()).c_str());
    }
    put_headers = curl_slist_append(put_headers, "Accept:");
    put_headers = curl_slist_append(put_headers, "Expect:");
    const bool put_ok = put(url[1].str(), path, std::stoll(bytes), put_headers);
    curl_slist_free_all(put_headers);
    return put_ok && post(pieces_url_ + "/confirm", "{\"track\":\"" + track + "\",\"n\":" + n + "}", nullptr);
  }

 private:
  // The handle keeps its settings (the certificate bundle among them) and its connection between
  // requests; each request sets what differs.
  void common(const std::string& address) { curl_easy_setopt(curl_, CURLOPT_URL, address.c_str()); }

  bool finished(const char* what) {
    const CURLcode code = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status < 200 || status >= 300) {
      std::fprintf(stderr, "the %s failed: %s, status %ld\n", what, curl_easy_strerror(code), status);
      return false;
    }
    return true;
  }

  bool post(const std::string& address, const std::string& body, std::string* answer) {
    common(address);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, api_headers_);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, answer ? collect : discard);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, answer);
    return finished("API request");
  }

  bool put(const std::string& address, const std::string& path, long long bytes, curl_slist* headers) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
      std::fprintf(stderr, "%s could not be opened\n", path.c_str());
      return false;
    }
    common(address);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READDATA, file);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
    const bool ok = finished("PUT");
    std::fclose(file);
    return ok;
  }

  std::string pieces_url_;
  std::string ca_file_;
  X509_STORE* store_ = nullptr;
  CURL* curl_ = nullptr;
  curl_slist* api_headers_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || !std::getenv("UPLOAD_TOKEN")) {
    std::fprintf(stderr, "usage: UPLOAD_TOKEN=... %s API_BASE MEETING_ID MANIFEST [CA_FILE]\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::vector<std::string>> pieces;
  {
    std::ifstream manifest(argv[3]);
    std::string line;
    while (std::getline(manifest, line)) {
      std::istringstream fields(line);
      std::vector<std::string> piece(5);
      if (fields >> piece[0] >> piece[1] >> piece[2] >> piece[3] >> piece[4]) pieces.push_back(piece);
    }
  }
  int status = 0;
  {
    Road road(argv[1], argv[2], argc > 4 ? argv[4] : "", std::getenv("UPLOAD_TOKEN"));
    const double start_cpu = cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& p : pieces) {
      if (!road.send(p[0], p[1], p[2], p[3], p[4])) {
        status = 1;
        break;
      }
    }
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (status == 0) std::printf("%.0f %.0f %.0f\n", wall, cpu_ms() - start_cpu, start_cpu);
  }
  curl_global_cleanup();
  return status;
}

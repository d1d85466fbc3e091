#include "api/http.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace velmor::api::http {
namespace {

void global_init_once() {
  static const bool done = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fputs("the HTTP client builds\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)done;
}

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

std::atomic<std::uint64_t> g_stores_built{0};

// The certificates TLS connections trust, read from their bundle once for the whole program and
// handed to every connection, instead of libcurl reading the bundle again for each one: the
// system's bundle costs milliseconds of CPU to parse, and a program that sends a request now and
// then opens a new connection for nearly every one. A bundle that changed on disk is read again.
class TrustStores {
 public:
  static TrustStores& instance() {
    static TrustStores stores;
    return stores;
  }

  // The store for `ca_file` (the system's bundle when empty), and the system's certificate
  // folder, with a reference for the caller; null when the bundle cannot be read.
  StorePtr acquire(const std::string& ca_file) {
    const std::string& bundle = ca_file.empty() ? default_bundle_ : ca_file;
    if (bundle.empty() && default_folder_.empty()) return nullptr;
    struct stat info {};
    if (!bundle.empty() && ::stat(bundle.c_str(), &info) != 0) return nullptr;
    const Stamp stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[bundle];
    if (!entry.store || !(entry.stamp == stamp)) {
      StorePtr store = read(bundle);
      if (!store) return nullptr;
      entry = Entry{std::move(store), stamp};
    }
    X509_STORE_up_ref(entry.store.get());
    return StorePtr(entry.store.get());
  }

 private:
  struct Stamp {
    dev_t device;
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    StorePtr store;
    Stamp stamp{};
  };

  TrustStores() {
    // The bundle and folder libcurl was built to trust, so the program trusts exactly what it
    // would have trusted through libcurl's own reading.
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    char* file = nullptr;
    char* folder = nullptr;
    if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr)
      default_bundle_ = file;
    if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr)
      default_folder_ = folder;
  }

  StorePtr read(const std::string& bundle) const {
    StorePtr store(X509_STORE_new());
    if (!store || (!bundle.empty() && X509_STORE_load_file(store.get(), bundle.c_str()) != 1)) return nullptr;
    // The folder is looked up certificate by certificate as chains need them, as libcurl did.
    if (!default_folder_.empty()) X509_STORE_load_path(store.get(), default_folder_.c_str());
    // libcurl's own checks: chains built from the trusted certificates first, and a trusted
    // intermediate is enough of a chain.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    g_stores_built.fetch_add(1, std::memory_order_relaxed);
    return store;
  }

  std::string default_bundle_;
  std::string default_folder_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// Called by libcurl for each new TLS connection, before its handshake.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  StorePtr store = TrustStores::instance().acquire(*static_cast<const std::string*>(user));
  // The code libcurl gives when it cannot read a bundle itself.
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store.get());
  return CURLE_OK;
}

// TLS connections of `easy` trust the program's shared store for `ca_file`; where libcurl cannot
// take the store, it reads the bundle itself as before.
void set_trust(CURL* easy, const std::string& ca_file) {
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &ca_file) == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, nullptr);
  if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
}

// The sockets of one client's connections, so that a request about to go out on a kept one can
// look at it first: libcurl names that connection only by its addresses.
class Sockets {
  static int port_of(curl_socket_t socket, int (*name)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (name(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
  }

 public:
  void opened(curl_socket_t socket) {
    std::lock_guard lock(mutex_);
    sockets_.push_back(socket);
  }
  void closed(curl_socket_t socket) {
    std::lock_guard lock(mutex_);
    std::erase(sockets_, socket);
  }
  // The socket connected from local port `local` to remote port `remote`, if there is one.
  curl_socket_t find(int local, int remote) const {
    std::lock_guard lock(mutex_);
    for (const curl_socket_t socket : sockets_) {
      if (port_of(socket, ::getsockname) == local && port_of(socket, ::getpeername) == remote) return socket;
    }
    return CURL_SOCKET_BAD;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<curl_socket_t> sockets_;
};

struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  Exchange* out = nullptr;
  Sockets* sockets = nullptr;
  std::size_t upload_offset = 0;
  // How many times the request was about to go out, and the redirect count at the last time.
  int sends = 0;
  long redirects_at_send = 0;
  bool resend_refused = false;
  // Body bytes handed to the request's sink so far.
  std::size_t sunk = 0;
  // A socket was opened for this transfer; none means it went out on a kept connection.
  bool opened_socket = false;
  // The kept connection had already been closed by the server: the request was not sent.
  bool stale_connection = false;
};

int on_socket(void* user, curl_socket_t socket, curlsocktype) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->opened_socket = true;
  transfer->sockets->opened(socket);
  return CURL_SOCKOPT_OK;
}

int on_close_socket(void* user, curl_socket_t socket) {
  static_cast<Sockets*>(user)->closed(socket);
  return ::close(socket);
}

// A kept connection with something to read before any request went out on it is one the server
// is closing: its end of the stream, or the TLS close alert before it, which libcurl alone takes
// for a live connection.
bool server_is_closing(curl_socket_t socket) {
  pollfd waiting{socket, POLLIN, 0};
  return ::poll(&waiting, 1, 0) > 0;
}

// libcurl sends a request once more on a new connection when a reused one died before any answer
// came. The server may have acted on the first copy, and the caller's back-off and log would never
// see the failure, so the second send is refused and the exchange fails instead. A followed
// redirect is a new request and goes out.
// A kept connection the server had closed before the request went out on it is given up at once,
// for the caller to send the request on a new one.
int on_before_send(void* user, char*, char*, int remote_port, int local_port) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->sends == 0 && !transfer->opened_socket) {
    const curl_socket_t socket = transfer->sockets->find(local_port, remote_port);
    if (socket != CURL_SOCKET_BAD && server_is_closing(socket)) {
      transfer->stale_connection = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  long redirects = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (transfer->sends > 0 && redirects == transfer->redirects_at_send) {
    transfer->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++transfer->sends;
  transfer->redirects_at_send = redirects;
  return CURL_PREREQFUNC_OK;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// libcurl's codes for a server certificate it refused: a chain it does not trust or a name that
// does not match (both the peer's verification failure), an issuer, a pinned key or a revocation
// status that does not check out.
bool is_certificate_failure(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_ISSUER_ERROR ||
         rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH || rc == CURLE_SSL_INVALIDCERTSTATUS;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  // End of one answer head; 1xx heads are followed by the real one.
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;
  transfer->out->head_received = true;
  transfer->out->status = static_cast<std::uint16_t>(status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    transfer->out->announced_length = static_cast<std::uint64_t>(length);
    const bool dropped = transfer->request->ignore_success_body && is_success(transfer->out->status);
    if (!dropped && static_cast<std::uint64_t>(length) > transfer->request->max_body) {
      transfer->out->too_large = true;
      return 0;  // refuse before any body byte is read
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->request->ignore_success_body && is_success(transfer->out->status)) return n;
  if (transfer->request->success_sink && is_success(transfer->out->status)) {
    if (transfer->sunk + n > transfer->request->max_body) {
      transfer->out->too_large = true;
      return 0;
    }
    transfer->sunk += n;
    return transfer->request->success_sink(std::string_view(data, n)) ? n : 0;
  }
  if (transfer->out->body.size() + n > transfer->request->max_body) {
    transfer->out->too_large = true;
    return 0;
  }
  transfer->out->body.append(data, n);
  return n;
}

std::uint64_t body_size(const Request& request) {
  return request.body_file ? request.body_file->size : request.body->size();
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (const auto& file = transfer->request->body_file) {
    const std::uint64_t left = file->size - transfer->upload_offset;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    if (want == 0) return 0;
    const ssize_t got = ::pread(file->fd, buffer, want, static_cast<off_t>(transfer->upload_offset));
    // A file that ends early or cannot be read fails the upload rather than sending less.
    if (got <= 0) return CURL_READFUNC_ABORT;
    transfer->upload_offset += static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got);
  }
  const std::string_view body = *transfer->request->body;
  const std::size_t n = std::min(size * count, body.size() - transfer->upload_offset);
  std::memcpy(buffer, body.data() + transfer->upload_offset, n);
  transfer->upload_offset += n;
  return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > body_size(*transfer->request))
    return CURL_SEEKFUNC_CANTSEEK;
  transfer->upload_offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct StreamTransfer {
  const BodySink* sink = nullptr;
  CURL* easy = nullptr;
  StreamExchange* out = nullptr;
};

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<StreamTransfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  // 1xx heads come before the real one, and a followed redirect's head before the next answer.
  if (status < 200 || (status >= 300 && status <= 399)) return n;
  transfer->out->head_received = true;
  transfer->out->status = static_cast<std::uint16_t>(status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    transfer->out->announced_length = static_cast<std::uint64_t>(length);
  // An error answer's body is of no use to a download: the transfer ends with the head.
  return is_success(transfer->out->status) ? n : 0;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<StreamTransfer*>(user);
  const std::size_t n = size * count;
  if (!transfer->out->head_received || !is_success(transfer->out->status)) return n;
  if (!(*transfer->sink)(std::string_view(data, n))) {
    transfer->out->sink_stopped = true;
    return 0;
  }
  return n;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's header lines as libcurl takes them; none when libcurl ran out of memory.
std::optional<HeaderList> header_list(const std::vector<std::string>& lines) {
  HeaderList headers;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return std::nullopt;
    (void)headers.release();
    headers.reset(next);
  }
  return headers;
}
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

bool is_tchar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::patch:
      return "PATCH";
    case Method::del:
      return "DELETE";
  }
  return "GET";
}

std::uint64_t trust_stores_built() { return g_stores_built.load(std::memory_order_relaxed); }

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

// The connection cache, DNS cache and TLS sessions are shared by every transfer of one client.
struct Client::Shared {
  CURLSH* share = nullptr;
  Sockets sockets;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  global_init_once();
  shared_->share = curl_share_init();
  if (shared_->share == nullptr) {
    std::fputs("the HTTP client builds\n", stderr);
    std::abort();
  }
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() { curl_share_cleanup(shared_->share); }

Exchange Client::perform(const Request& request) const {
  Exchange out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    out.failure = "the HTTP client could not start a request";
    return out;
  }
  Transfer transfer{&request, easy.get(), &out, &shared_->sockets};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_before_send);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &on_socket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &shared_->sockets);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.follow_https_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.low_speed_bytes != 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  set_trust(e, options_.ca_file);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

  const std::string method(method_name(request.method));
  if (request.method == Method::put && (request.body || request.body_file)) {
    // A streamed PUT, so libcurl adds no form content type of its own.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size(request)));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &transfer);
  } else if (request.body || request.method == Method::post) {
    const std::string_view body = request.body.value_or(std::string_view{});
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (request.method != Method::post) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.method != Method::get) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  auto headers = header_list(request.headers);
  if (!headers) {
    out.failure = "the HTTP client ran out of memory";
    return out;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());

  CURLcode rc = curl_easy_perform(e);
  if (transfer.stale_connection) {
    // Nothing went out: the request goes once, on a new connection.
    out = Exchange{};
    transfer = Transfer{&request, e, &out, &shared_->sockets};
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    rc = curl_easy_perform(e);
  }
  curl_off_t sent = 0;
  if (curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent > 0)
    out.sent = static_cast<std::uint64_t>(sent);
  if (rc == CURLE_OK) {
    out.complete = true;
    if (!out.head_received) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      out.head_received = status != 0;
      out.status = static_cast<std::uint16_t>(status);
    }
  } else {
    // libcurl's short description names the failure, never the URL or a header.
    out.failure = curl_easy_strerror(rc);
    out.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    out.certificate_failed = is_certificate_failure(rc);
    if (out.too_large) out.failure = "the answer is larger than allowed";
    if (transfer.resend_refused) out.failure = "the connection closed before the answer";
  }
  return out;
}

StreamExchange Client::stream(const StreamRequest& request, const BodySink& sink) const {
  StreamExchange out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    out.failure = "the HTTP client could not start a request";
    return out;
  }
  StreamTransfer transfer{&sink, easy.get(), &out};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // The read time-out: a transfer that moves nothing for this long fails; the whole transfer
  // may take as long as it needs.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.read_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  set_trust(e, options_.ca_file);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_stream_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_stream_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

  auto headers = header_list(request.headers);
  if (!headers) {
    out.failure = "the HTTP client ran out of memory";
    return out;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    out.failure = "the HTTP client could not start a request";
    return out;
  }
  // libcurl's own progress callback runs about once a second while nothing arrives: the waits
  // here are short so a stop is seen within 100 ms.
  std::optional<CURLcode> result;
  while (true) {
    if (request.stop && request.stop()) {
      out.stopped = true;
      break;
    }
    int running = 0;
    CURLMcode code = curl_multi_perform(multi.get(), &running);
    if (code == CURLM_OK && running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;
      }
      if (!result) result = CURLE_OK;
      break;
    }
    if (code == CURLM_OK) code = curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    if (code != CURLM_OK) {
      out.failure = curl_multi_strerror(code);
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), e);
  if (!result) return out;

  if (*result == CURLE_OK) {
    out.complete = true;
    if (!out.head_received) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      out.head_received = status != 0;
      out.status = static_cast<std::uint16_t>(status);
    }
  } else if (out.sink_stopped) {
    out.stopped = true;
  } else if (!(out.head_received && !is_success(out.status))) {
    // libcurl's short description names the failure, never the URL or a header.
    out.failure = curl_easy_strerror(*result);
    out.timed_out = *result == CURLE_OPERATION_TIMEDOUT;
  }
  return out;
}

}  // namespace velmor::api::http

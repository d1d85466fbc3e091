#include "api/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "formats/json/value.h"
#include "formats/json/writer.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8.h"

namespace velmor::api::client {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::api::client"};

using http::Method;

// One header line for libcurl: an empty value needs the "Name;" form, as "Name:" removes it.
std::string header_line(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + ";";
  std::string line(name);
  line += ": ";
  line += value;
  return line;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

ApiError link_error(std::string message) { return local_error("bad_link", std::move(message)); }

// Digits only, one optional leading "+", no overflow.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ApiErrorCode storage_code(std::uint16_t status, std::string_view body) {
  const auto open = body.find("<Code>");
  const auto close = open == std::string_view::npos ? open : body.find("</Code>", open + 6);
  if (close == std::string_view::npos) return ApiErrorCode::other_code("http_" + std::to_string(status));
  const std::string_view code = trim_ascii(body.substr(open + 6, close - open - 6));
  if (code == "BadDigest" || code == "InvalidDigest" || code == "XAmzContentSHA256Mismatch" ||
      code == "XAmzContentChecksumMismatch")
    return ApiErrorCode::checksum_mismatch;
  if (code == "EntityTooLarge") return ApiErrorCode::too_large;
  return ApiErrorCode::other_code(std::string(code));
}

ApiError too_large_answer(std::uint16_t status) {
  ApiError error = bad_answer("the answer is larger than 8 MiB");
  if (status < 200 || status > 299) error.status = status;
  return error;
}

}  // namespace

struct ApiClient::Shared {
  endpoints::Url base;
  std::optional<std::string> version_header;
  Options options;
  http::Client http;
  std::weak_ptr<AccessTokenSource> tokens;
  std::shared_ptr<const Clock> clock;

  Shared(endpoints::Url b, std::optional<std::string> v, Options o, std::weak_ptr<AccessTokenSource> t)
      : base(std::move(b)),
        version_header(std::move(v)),
        options(std::move(o)),
        http(http::ClientOptions{options.connect_timeout, options.ca_file}),
        tokens(std::move(t)),
        clock(options.clock ? options.clock : SystemClock::shared()) {}
};

std::optional<std::string> app_version_value(std::string_view version) {
  const std::string_view trimmed = trim_ascii(version);
  for (unsigned char c : trimmed) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::string device_time_text(UtcTime now) {
  using std::chrono::milliseconds;
  // format_time writes as few digits as the value needs; a whole millisecond gives three, a
  // whole second none.
  std::string text = formats::format_time(std::chrono::floor<milliseconds>(now));
  if (text[text.size() - 5] != '.') text.insert(text.size() - 1, ".000");
  return text;
}

std::shared_ptr<ApiClient> ApiClient::create(endpoints::Url base, std::string_view app_version,
                                             std::weak_ptr<AccessTokenSource> tokens, Options options) {
  auto shared = std::make_shared<const Shared>(std::move(base), app_version_value(app_version),
                                               std::move(options), std::move(tokens));
  return std::make_shared<ApiClient>(std::move(shared), std::nullopt);
}

ApiClient::ApiClient(std::shared_ptr<const Shared> shared, std::optional<std::string> pinned)
    : shared_(std::move(shared)), pinned_(std::move(pinned)) {}

std::shared_ptr<ApiClient> ApiClient::pinned_to(std::string user_id) const {
  return std::make_shared<ApiClient>(shared_, std::move(user_id));
}

const endpoints::Url& ApiClient::base() const { return shared_->base; }
const std::optional<std::string>& ApiClient::app_version_header() const { return shared_->version_header; }

Result<endpoints::Url, ApiError> endpoint_url(const endpoints::Url& base,
                                              const std::vector<std::string_view>& segments,
                                              const Query& query) {
  for (std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") {
      return tl::unexpected(ApiError{"the request path holds an empty, \".\" or \"..\" segment",
                                     ApiErrorCode::invalid, std::nullopt, 0});
    }
  }
  endpoints::Url url = base.with_segments(segments);
  if (!query.empty()) url = url.with_query(query);
  return url;
}

ApiError network_error(std::string_view failure) {
  return ApiError{std::string(failure), ApiErrorCode::network, std::nullopt, 0};
}

ApiError bad_answer(std::string_view reader_error) {
  return ApiError{"the server's answer could not be read: " + std::string(reader_error),
                  ApiErrorCode::other_code("bad_answer"), std::nullopt, 200};
}

ApiError parse_error_body(std::uint16_t status, std::string_view body) {
  if (auto value = formats::parse_value(body); value && value->is_object()) {
    const formats::Value* error = value->find("error");
    if (error != nullptr && error->is_object()) {
      const formats::Value* code = error->find("code");
      if (code != nullptr && code->is_string()) {
        ApiError out;
        out.code = parse_error_code(code->as_string());
        if (const formats::Value* message = error->find("message");
            message != nullptr && message->is_string())
          out.message = message->as_string();
        if (const formats::Value* details = error->find("details"); details != nullptr && !details->is_null())
          out.details = *details;
        out.status = status;
        return out;
      }
    }
  }
  ApiError out;
  switch (status) {
    case 401:
      out.code = ApiErrorCode::unauthenticated;
      break;
    case 404:
      out.code = ApiErrorCode::not_found;
      break;
    case 429:
      out.code = ApiErrorCode::rate_limited;
      break;
    case 500:
      out.code = ApiErrorCode::internal;
      break;
    case 502:
    case 503:
    case 504:
      out.code = ApiErrorCode::unavailable;
      break;
    default:
      out.code = ApiErrorCode::other_code("http_" + std::to_string(status));
      break;
  }
  out.message = "HTTP " + std::to_string(status);
  out.status = status;
  return out;
}

Result<std::string, ApiError> ApiClient::bearer_token() const {
  auto tokens = shared_->tokens.lock();
  if (!tokens)
    return tl::unexpected(ApiError{"not signed in", ApiErrorCode::unauthenticated, std::nullopt, 401});
  auto token = pinned_ ? tokens->access_token_for(*pinned_) : tokens->access_token();
  if (token && !http::is_header_value(*token)) {
    // A token that would break the header line (a line break, say) is never sent.
    return tl::unexpected(ApiError{"the access token cannot be sent in a header",
                                   ApiErrorCode::unauthenticated, std::nullopt, 0});
  }
  return token;
}

Result<std::string, ApiError> ApiClient::request_once(Method method, const endpoints::Url& url,
                                                      const std::optional<std::string>& body,
                                                      const std::optional<std::string>& token) const {
  http::Request request;
  request.method = method;
  request.url = url.text();
  request.timeout = shared_->options.request_timeout;
  request.max_body = kMaxAnswerBytes;
  if (token) request.headers.push_back(header_line("Authorization", "Bearer " + *token));
  request.headers.push_back(header_line("x-device-time", device_time_text(shared_->clock->now())));
  if (shared_->version_header)
    request.headers.push_back(header_line("x-app-version", *shared_->version_header));
  if (body) {
    request.headers.push_back(header_line("Content-Type", "application/json"));
    request.body = std::string_view(*body);
  } else {
    request.headers.push_back("Content-Type:");
  }
  // Only the headers above go out: no "Accept: */*" of libcurl's, and a body goes out at once,
  // without waiting for a "100 Continue" first.
  request.headers.push_back("Accept:");
  request.headers.push_back("Expect:");

  const http::Exchange answer = shared_->http.perform(request);
  if (answer.certificate_failed) log::warn(kLog, "the server's certificate could not be verified");
  if (shared_->options.reach) {
    // A whole answer, or one cut off for its size, came from the server; a head alone did not.
    const bool answered = answer.too_large || (answer.complete && answer.head_received);
    shared_->options.reach->record(answered && answer.status != 502 && answer.status != 504);
  }
  if (answer.too_large) return tl::unexpected(too_large_answer(answer.status));
  if (!answer.complete || !answer.head_received) return tl::unexpected(network_error(answer.failure));
  if (answer.status >= 200 && answer.status <= 299) return answer.body;
  return tl::unexpected(parse_error_body(answer.status, answer.body));
}

namespace {

// An expired token, or one the server no longer knows (a server that lost its tokens while the
// refresh credential is still good): one refresh and one more try before anyone is told that the
// sign-in is gone.
bool worth_a_refresh(const ApiError& error) {
  return error.code == ApiErrorCode::token_expired ||
         (error.status == 401 && error.code == ApiErrorCode::unauthenticated);
}

}  // namespace

Result<std::string, ApiError> ApiClient::send(Method method, const std::vector<std::string_view>& segments,
                                              const Query& query, std::optional<std::string> body,
                                              bool anonymous) const {
  const auto url = TRY(endpoint_url(shared_->base, segments, query));
  std::optional<std::string> token;
  if (!anonymous) token = TRY(bearer_token());
  auto answer = request_once(method, url, body, token);
  if (answer || !token || !worth_a_refresh(answer.error())) return answer;

  auto tokens = shared_->tokens.lock();
  if (!tokens)
    return tl::unexpected(ApiError{"not signed in", ApiErrorCode::unauthenticated, std::nullopt, 401});
  TRY(tokens->refresh_access_token(*token));
  tokens.reset();
  const auto again = TRY(bearer_token());
  return request_once(method, url, body, again);
}

namespace {

// What is wrong with a signed upload link before anything is sent; its URL when nothing is.
Result<endpoints::Url, ApiError> checked_link(std::string_view url_text,
                                              const std::map<std::string, std::string>& headers) {
  std::string why;
  auto url = endpoints::Url::parse(url_text, why);
  if (!url) return tl::unexpected(link_error("the upload link is not a URL: " + why));
  // The link carries the signature, not a trust decision: plain http only stays on this computer.
  if (!(url->scheme() == "https" || (url->scheme() == "http" && url->is_loopback_address())))
    return tl::unexpected(link_error("the upload link is neither https nor on this computer"));
  bool seen_length = false;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "authorization") || iequals(name, "host"))
      return tl::unexpected(link_error("the upload link sets a header it must not set"));
    if (iequals(name, "content-length")) {
      if (seen_length) return tl::unexpected(link_error("the upload link gives its content length twice"));
      seen_length = true;
    }
  }
  return std::move(*url);
}

}  // namespace

Result<void, ApiError> ApiClient::upload_to_link(std::string_view url,
                                                 const std::map<std::string, std::string>& headers,
                                                 const std::filesystem::path& path) const {
  TRY(checked_link(url, headers));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return tl::unexpected(local_error(
        "piece_unreadable", std::string("the piece file could not be read: ") + std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return upload_to_link(url, headers, fd);
}

Result<void, ApiError> ApiClient::upload_to_link(std::string_view url_text,
                                                 const std::map<std::string, std::string>& headers,
                                                 int fd) const {
  const auto url = TRY(checked_link(url_text, headers));

  // The piece goes out from the file as it is sent, never held in memory whole.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return tl::unexpected(local_error("piece_unreadable", "the piece file could not be read: not a file"));
  const auto size = static_cast<std::uint64_t>(info.st_size);

  const auto length = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
    return iequals(header.first, "content-length");
  });
  const std::optional<std::uint64_t> signed_length =
      length == headers.end() ? std::nullopt : parse_length(length->second);
  if (!signed_length || *signed_length != size) {
    return tl::unexpected(
        local_error("piece_size_mismatch", "the piece file is not the size the upload link was signed for"));
  }

  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& [name, value] : headers) {
    if (!http::is_header_name(name))
      return tl::unexpected(link_error("a header of the upload link is not valid: invalid header name"));
    if (!http::is_header_value(value))
      return tl::unexpected(link_error("a header of the upload link is not valid: invalid header value"));
    auto same =
        std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return iequals(line.first, name); });
    if (same != lines.end()) {
      *same = {name, value};
    } else {
      lines.emplace_back(name, value);
    }
  }

  http::Request request;
  request.method = Method::put;
  request.url = url.text();
  request.timeout = shared_->options.upload_timeout;
  request.max_body = kMaxAnswerBytes;
  request.ignore_success_body = true;
  request.body_file = http::Request::BodyFile{fd, size};
  bool has_type = false;
  for (const auto& [name, value] : lines) {
    has_type = has_type || iequals(name, "content-type");
    request.headers.push_back(header_line(name, value));
  }
  // What libcurl would add on its own: the signature covers only the link's headers.
  request.headers.push_back("Accept:");
  request.headers.push_back("Expect:");
  if (!has_type) request.headers.push_back("Content-Type:");

  const http::Exchange answer = shared_->http.perform(request);
  // A 2xx is success once the whole piece went out; its body is never read.
  if (answer.head_received && answer.status >= 200 && answer.status <= 299 &&
      (answer.complete || answer.sent == size))
    return {};
  if (answer.too_large) return tl::unexpected(too_large_answer(answer.status));
  if (!answer.complete || !answer.head_received) return tl::unexpected(network_error(answer.failure));
  return tl::unexpected(ApiError{"storage answered HTTP " + std::to_string(answer.status),
                                 storage_code(answer.status, to_utf8_lossy(answer.body)), std::nullopt,
                                 answer.status});
}

}  // namespace velmor::api::client

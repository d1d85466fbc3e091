#include "endpoints/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

namespace velmor::endpoints {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::string get_part(CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string encode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string encode_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::optional<Url> Url::parse(std::string_view text) {
  std::string why;
  return parse(text, why);
}

std::optional<Url> Url::parse(std::string_view text, std::string& why) {
  UrlHandle handle(curl_url());
  if (!handle) {
    why = "out of memory";
    return std::nullopt;
  }
  const std::string owned(text);
  if (owned.find('\0') != std::string::npos) {
    why = "the URL holds a NUL byte";
    return std::nullopt;
  }
  // No scheme guessing and no default scheme: only absolute URLs parse.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    why = curl_url_strerror(rc);
    return std::nullopt;
  }
  Url url;
  url.text_ = get_part(handle.get(), CURLUPART_URL);
  url.scheme_ = get_part(handle.get(), CURLUPART_SCHEME);
  url.host_ = get_part(handle.get(), CURLUPART_HOST);
  url.path_ = get_part(handle.get(), CURLUPART_PATH);
  url.query_ = get_part(handle.get(), CURLUPART_QUERY);
  url.fragment_ = get_part(handle.get(), CURLUPART_FRAGMENT);
  if (url.text_.empty() || url.scheme_.empty() || url.host_.empty()) {
    why = "the URL has no host";
    return std::nullopt;
  }
  if (url.path_.empty()) url.path_ = "/";
  return url;
}

std::optional<Url> Url::rebuild(const Url& from, const std::string* path, const std::string* query,
                                bool drop_fragment) {
  // The text is put together here and parsed whole: libcurl keeps a whole URL's escapes as they
  // are written, but lower-cases those of a path or query set on their own, and the escapes our
  // encoders write must reach the wire byte for byte.
  const std::size_t authority = from.text_.find("://");
  if (authority == std::string::npos) return std::nullopt;
  const std::size_t path_start = from.text_.find_first_of("/?#", authority + 3);
  std::string text = from.text_.substr(0, path_start);
  text += path ? *path : from.path_;
  const std::string& new_query = query ? *query : from.query_;
  if (!new_query.empty()) text += '?' + new_query;
  if (!drop_fragment && !from.fragment_.empty()) text += '#' + from.fragment_;
  return parse(text);
}

Url Url::with_segments(const std::vector<std::string_view>& segments) const {
  std::string path = path_;
  for (std::string_view segment : segments) {
    if (segment == "." || segment == "..") continue;
    if (path != "/") path += '/';
    path += encode_segment(segment);
  }
  // The path is made only of encoded segments, so rebuilding cannot fail on it.
  auto url = rebuild(*this, &path, nullptr, false);
  return url ? *url : *this;
}

std::optional<Url> Url::join(std::string_view reference) const {
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(reference);
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // Set on a handle that already holds a URL, a relative one is resolved against it.
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return parse(get_part(handle.get(), CURLUPART_URL));
}

Url Url::without_query_and_fragment() const {
  const std::string empty;
  auto url = rebuild(*this, nullptr, &empty, true);
  return url ? *url : *this;
}

Url Url::with_query(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    query += encode_form(key);
    query += '=';
    query += encode_form(value);
  }
  auto url = rebuild(*this, nullptr, &query, false);
  return url ? *url : *this;
}

bool Url::is_loopback_address() const {
  if (host_ == "[::1]") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host_.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

}  // namespace velmor::endpoints

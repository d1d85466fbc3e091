#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::endpoints {

// An absolute URL, held in its normalised text form. Parsing and serialising go through
// libcurl's URL parser so the address we check is the address the HTTP client sends to.
class Url {
 public:
  // Any absolute URL with a scheme and a host; nothing for relative or malformed text.
  static std::optional<Url> parse(std::string_view text);
  // Like parse, with the parser's reason on failure (for error texts).
  static std::optional<Url> parse(std::string_view text, std::string& why);

  const std::string& text() const noexcept { return text_; }
  const std::string& scheme() const noexcept { return scheme_; }
  // As written in the URL: an IPv6 literal keeps its brackets.
  const std::string& host() const noexcept { return host_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& query() const noexcept { return query_; }
  const std::string& fragment() const noexcept { return fragment_; }

  // Appends each segment percent-encoded as one path segment ("/" inside a segment is escaped);
  // "." and ".." are skipped, so no segment can climb out of the path it is appended to.
  Url with_segments(const std::vector<std::string_view>& segments) const;
  Url without_query_and_fragment() const;
  // A relative reference resolved against this address (RFC 3986); nothing when it cannot be.
  std::optional<Url> join(std::string_view reference) const;
  // Replaces the query with key=value pairs in application/x-www-form-urlencoded form.
  Url with_query(const std::vector<std::pair<std::string, std::string>>& pairs) const;

  // 127.0.0.0/8 or ::1, written as an address (names are not resolved).
  bool is_loopback_address() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  static std::optional<Url> rebuild(const Url& from, const std::string* path, const std::string* query,
                                    bool drop_fragment);

  std::string text_, scheme_, host_, path_, query_, fragment_;
};

// One path segment, every byte outside the unreserved set percent-encoded.
std::string encode_segment(std::string_view segment);
// application/x-www-form-urlencoded form of one key or value.
std::string encode_form(std::string_view text);

}  // namespace velmor::endpoints

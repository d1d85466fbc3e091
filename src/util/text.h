#pragma once
#include <string>
#include <string_view>

namespace velmor {

// The text without ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
inline std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The text with `<`, `>`, `&`, `"` and `'` written as character references, for a place in HTML.
inline std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The text as a JSON string, quotes included, appended to `out`: quotes, backslashes and control
// characters escaped, everything else (UTF-8 included) as it is.
void append_json_quoted(std::string& out, std::string_view text);
inline std::string json_quoted(std::string_view text) {
  std::string out;
  append_json_quoted(out, text);
  return out;
}

// The text in double quotes for a message or a log line: quotes, backslashes and control
// characters escaped ("\n", "\0", "\u{1b}"), everything else as it is.
std::string quoted_for_message(std::string_view text);

}  // namespace velmor

#include "util/text.h"

namespace velmor {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends `text` in double quotes: quotes, backslashes, tab, line feed and carriage return as
// their short escapes, every other character that `other` takes as it writes it, the rest as it is.
template <typename Other>
void append_quoted(std::string& out, std::string_view text, Other other) {
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (!other(out, c)) out += ch;
    }
  }
  out += '"';
}

}  // namespace

void append_json_quoted(std::string& out, std::string_view text) {
  append_quoted(out, text, [](std::string& out, unsigned char c) {
    if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      return false;
    }
    return true;
  });
}

std::string quoted_for_message(std::string_view text) {
  std::string out;
  append_quoted(out, text, [](std::string& out, unsigned char c) {
    if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 15];
      out += '}';
    } else {
      return false;
    }
    return true;
  });
  return out;
}

}  // namespace velmor

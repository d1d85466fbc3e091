#include "formats/json/writer.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "util/text.h"
#include "util/utf8.h"

namespace velmor::formats {
inline namespace json {
namespace {

// The shortest digits that read back as the same value, and the power of ten of the first.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exp = 0;
};

template <class F>
Decimal shortest_decimal(F v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  if (sci.front() == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  const char* exp_first = sci.data() + e + 1;
  if (*exp_first == '+') ++exp_first;
  std::from_chars(exp_first, sci.data() + sci.size(), d.exp);
  return d;
}

// Every digit written out, never an exponent, ".0" after a whole number.
std::string positional(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int point = d.exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else if (static_cast<std::size_t>(point) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point) - d.digits.size(), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(point));
  }
  return out;
}

// Positional for a first digit at 10^-5 up to 10^15, otherwise with an exponent.
template <class F>
std::string layout_float(F v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const Decimal d = shortest_decimal(v);
  if (d.exp >= -5 && d.exp <= 15) return positional(d);
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.exp);
  return out;
}

}  // namespace

std::string format_f64(double v) { return layout_float(v); }
std::string format_f32(float v) { return layout_float(v); }

std::string format_positional(double v) {
  if (!std::isfinite(v)) return v != v ? "NaN" : (v < 0 ? "-inf" : "inf");
  return positional(shortest_decimal(v));
}

std::string format_time(UtcTime t) {
  using namespace std::chrono;
  // Whole-number arithmetic on the clock's ticks, so no conversion can overflow.
  constexpr std::int64_t kTicksPerSecond = UtcTicks::period::den;
  const std::int64_t total = t.time_since_epoch().count();
  std::int64_t secs = total / kTicksPerSecond;
  std::int64_t ticks = total % kTicksPerSecond;
  if (ticks < 0) {
    ticks += kTicksPerSecond;
    --secs;
  }
  const std::int64_t ns = ticks * (1'000'000'000 / kTicksPerSecond);
  std::int64_t day_count = secs / 86'400;
  std::int64_t in_day = secs % 86'400;
  if (in_day < 0) {
    in_day += 86'400;
    --day_count;
  }
  const year_month_day ymd{sys_days{days{day_count}}};
  const hh_mm_ss<seconds> hms{seconds{in_day}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ns / 1'000'000));
    } else if (ns % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(ns / 1'000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_members_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (pretty_) newline_indent();
}

void Writer::key(std::string_view name) {
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (pretty_) newline_indent();
  append_json_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_members_.push_back(false);
}

void Writer::end_object() {
  const bool had = has_members_.back();
  has_members_.pop_back();
  if (had && pretty_) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_members_.push_back(false);
}

void Writer::end_array() {
  const bool had = has_members_.back();
  has_members_.pop_back();
  if (had && pretty_) newline_indent();
  out_ += ']';
}

void Writer::raw(std::string_view token) {
  before_value();
  out_ += token;
}

void Writer::null() { raw("null"); }
void Writer::boolean(bool b) { raw(b ? "true" : "false"); }

void Writer::string(std::string_view text) {
  before_value();
  if (is_valid_utf8(text)) {
    append_json_quoted(out_, text);
  } else {
    append_json_quoted(out_, to_utf8_lossy(text));
  }
}

void Writer::unsigned_integer(std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void Writer::signed_integer(std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void Writer::f64(double v) { raw(format_f64(v)); }
void Writer::f32(float v) { raw(format_f32(v)); }

void Writer::time(UtcTime t) {
  before_value();
  append_json_quoted(out_, format_time(t));
}

void Writer::fail(std::string message) {
  if (failure_.empty()) failure_ = std::move(message);
}

}  // namespace json
}  // namespace velmor::formats

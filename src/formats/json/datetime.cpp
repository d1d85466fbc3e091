#include "formats/json/datetime.h"

#include <chrono>
#include <cstdint>

namespace velmor::formats {
inline namespace json {
namespace {

constexpr const char* kShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  const char* error = nullptr;

  bool at_end() const { return i >= s.size(); }
  bool fail(const char* e) {
    if (!error) error = e;
    return false;
  }
  bool digits(int count, int& out) {
    out = 0;
    for (int k = 0; k < count; ++k) {
      if (at_end()) return fail(kShort);
      const char c = s[i];
      if (c < '0' || c > '9') return fail(kInvalid);
      out = out * 10 + (c - '0');
      ++i;
    }
    return true;
  }
  bool expect(char c) {
    if (at_end()) return fail(kShort);
    if (s[i] != c) return fail(kInvalid);
    ++i;
    return true;
  }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<UtcTime, std::string> parse_time(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t ticks = 0;
  int offset_minutes = 0;
  const auto failed = [&] { return unexpected(std::string(c.error)); };
  if (!c.digits(4, year) || !c.expect('-') || !c.digits(2, month) || !c.expect('-') || !c.digits(2, day)) {
    return failed();
  }
  if (c.at_end()) return unexpected(std::string(kShort));
  if (c.s[c.i] != 'T' && c.s[c.i] != 't' && c.s[c.i] != ' ') return unexpected(std::string(kInvalid));
  ++c.i;
  if (!c.digits(2, hour) || !c.expect(':') || !c.digits(2, minute) || !c.expect(':') ||
      !c.digits(2, second)) {
    return failed();
  }
  if (!c.at_end() && c.s[c.i] == '.') {
    ++c.i;
    int count = 0;
    while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      // Digits beyond the clock's tick are read and dropped.
      if (count < 7) ticks = ticks * 10 + (c.s[c.i] - '0');
      ++count;
      ++c.i;
    }
    if (count == 0) return unexpected(std::string(c.at_end() ? kShort : kInvalid));
    for (int k = count; k < 7; ++k) ticks *= 10;
  }
  if (c.at_end()) return unexpected(std::string(kShort));
  const char z = lower(c.s[c.i]);
  if (z == 'z') {
    ++c.i;
  } else if (z == 'u') {
    if (c.s.size() - c.i < 3) return unexpected(std::string(kShort));
    if (lower(c.s[c.i + 1]) != 't' || lower(c.s[c.i + 2]) != 'c') return unexpected(std::string(kInvalid));
    c.i += 3;
  } else if (z == '+' || z == '-') {
    ++c.i;
    int oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.expect(':') || !c.digits(2, om)) return failed();
    if (oh > 23 || om > 59) return unexpected(std::string(kRange));
    offset_minutes = (oh * 60 + om) * (z == '-' ? -1 : 1);
  } else {
    return unexpected(std::string(kInvalid));
  }
  if (!c.at_end()) return unexpected(std::string(kTrailing));

  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return unexpected(std::string(kRange));
  }
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return unexpected(std::string(kImpossible));
  // A leap second (:60) is taken as the first instant of the next minute.
  const std::int64_t secs = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86'400 +
                            hour * 3600 + minute * 60 + second -
                            static_cast<std::int64_t>(offset_minutes) * 60;
  return UtcTime{seconds{secs} + UtcTicks{ticks}};
}

}  // namespace json
}  // namespace velmor::formats

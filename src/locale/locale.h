#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "formats/snapshot.h"
#include "locale/catalogue_data.h"
#include "paths/paths.h"

// The texts the native side shows by itself (tray tooltip, sign-in result page, start-up
// failure box), from the same catalogue as the front end.
namespace velmor::locale {

inline constexpr std::string_view kProductName = "Velmor";

// One value for a placeholder: every "{name}" in the text becomes `value`.
struct Var {
  std::string_view name;
  std::string_view value;
};

// One language's texts by dotted key.
class Catalogue {
 public:
  explicit Catalogue(std::span<const data::Entry> entries);
  // The text of a leaf; nothing for an unknown key or a key that names a namespace.
  std::optional<std::string_view> find(std::string_view key) const;
  std::size_t size() const { return texts_.size(); }

 private:
  std::unordered_map<std::string_view, std::string_view> texts_;
};

// The embedded catalogue of one language, indexed once per process on first use.
const Catalogue& catalogue(bool arabic);

// The text of `key` in the asked language, else in English, else the key itself; then
// "{productName}" and each variable filled in. Never fails.
std::string text(bool arabic, std::string_view key, std::span<const Var> vars);
std::string text(bool arabic, std::string_view key, std::initializer_list<Var> vars = {});

// The same lookup over any pair of catalogues.
std::string text_in(const Catalogue& asked, const Catalogue& english, std::string_view key,
                    std::span<const Var> vars);

// Fills "{productName}", then the variables in order. Values are inserted as they are and
// never searched for placeholders themselves; a placeholder without a value stays as written.
std::string fill(std::string_view text, std::span<const Var> vars);

// Whether the user's UI language is Arabic, by the gettext rules: LANGUAGE (its first entry)
// unless the locale is C/POSIX, else the first set of LC_ALL, LC_MESSAGES, LANG.
bool ui_is_arabic_in(const paths::Environment& env);
// The same for this process, worked out once.
bool ui_is_arabic();

// The page the sign-in listener answers the browser with; `key` is one of "auth.callback.*".
std::string sign_in_page(bool arabic, std::string_view key);
// The same page around a message of its own; every text in it is escaped for HTML.
std::string sign_in_page_with(bool arabic, std::string_view message);

// "m:ss" below one hour, "h:mm:ss" from one hour on; the leading number is not padded.
std::string format_elapsed(std::int64_t seconds);

// The four images of the tray icon.
enum class TrayIconKind : int { idle = 0, recording = 1, paused = 2, attention = 3 };

struct TooltipInput {
  bool arabic = false;
  bool recording = false;
  bool paused = false;
  std::int64_t elapsed_sec = 0;
  bool has_attention = false;
  bool auto_paused = false;
};

struct TrayTooltip {
  std::string text;
  TrayIconKind kind = TrayIconKind::idle;
  bool operator==(const TrayTooltip&) const = default;
};

// What the tray shows for a snapshot's state: a recording first, then attention, then rest.
TrayTooltip tray_tooltip(const TooltipInput& input);
// The same for a snapshot about to be sent, in the snapshot's own language.
TrayTooltip tray_tooltip(const formats::Snapshot& snapshot);

}  // namespace velmor::locale

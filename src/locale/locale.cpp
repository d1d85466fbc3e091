#include "locale/locale.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "util/text.h"

namespace velmor::locale {
namespace {

constexpr std::string_view kProductPlaceholder = "{productName}";

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "ar", "ar_EG.UTF-8", "ar@latin", "ar-SA": the language part before territory, codeset or modifier.
bool names_arabic(std::string_view locale_name) {
  const auto end = locale_name.find_first_of("_.@-");
  return ascii_iequals(locale_name.substr(0, end), "ar");
}

bool is_c_locale(std::string_view name) {
  return name == "C" || name == "POSIX" || name.starts_with("C.") || name.starts_with("C@");
}

}  // namespace

Catalogue::Catalogue(std::span<const data::Entry> entries) {
  texts_.reserve(entries.size());
  for (const auto& entry : entries) texts_.emplace(entry.key, entry.text);
}

std::optional<std::string_view> Catalogue::find(std::string_view key) const {
  auto found = texts_.find(key);
  if (found == texts_.end()) return std::nullopt;
  return found->second;
}

const Catalogue& catalogue(bool arabic) {
  static const Catalogue english(data::english());
  static const Catalogue arabic_texts(data::arabic());
  return arabic ? arabic_texts : english;
}

std::string fill(std::string_view text, std::span<const Var> vars) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find('{', at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const auto rest = text.substr(open);
    if (rest.starts_with(kProductPlaceholder)) {
      out.append(kProductName);
      at = open + kProductPlaceholder.size();
      continue;
    }
    const auto close = rest.find('}');
    bool replaced = false;
    if (close != std::string_view::npos) {
      const auto name = rest.substr(1, close - 1);
      for (const auto& var : vars) {
        if (var.name == name) {
          out.append(var.value);
          at = open + close + 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out.push_back('{');
      at = open + 1;
    }
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

std::string text_in(const Catalogue& asked, const Catalogue& english, std::string_view key,
                    std::span<const Var> vars) {
  auto found = asked.find(key);
  if (!found) found = english.find(key);
  if (!found) return std::string(key);
  return fill(*found, vars);
}

std::string text(bool arabic, std::string_view key, std::span<const Var> vars) {
  return text_in(catalogue(arabic), catalogue(false), key, vars);
}

std::string text(bool arabic, std::string_view key, std::initializer_list<Var> vars) {
  return text(arabic, key, std::span<const Var>(vars.begin(), vars.size()));
}

bool ui_is_arabic_in(const paths::Environment& env) {
  auto read = [&](const char* name) -> std::string {
    auto value = env(name);
    return value ? *value : std::string();
  };
  std::string locale_name = "C";
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = read(name); !value.empty()) {
      locale_name = std::move(value);
      break;
    }
  }
  if (!is_c_locale(locale_name)) {
    // LANGUAGE is a priority list "ar:en"; its first entry is the language asked for.
    const std::string language = read("LANGUAGE");
    std::string_view list = language;
    while (!list.empty()) {
      const auto colon = list.find(':');
      const auto entry = list.substr(0, colon);
      if (!entry.empty()) return names_arabic(entry);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return names_arabic(locale_name);
}

bool ui_is_arabic() {
  static const bool arabic = ui_is_arabic_in(paths::process_environment());
  return arabic;
}

std::string sign_in_page_with(bool arabic, std::string_view message) {
  std::string page = "<!doctype html><html lang=\"";
  page += arabic ? "ar" : "en";
  page += "\" dir=\"";
  page += arabic ? "rtl" : "ltr";
  page +=
      "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>";
  page += escape_html(kProductName);
  page += "</title></head><body><p>";
  // A catalogue text is text, never markup, in either language.
  page += escape_html(message);
  page += "</p></body></html>";
  return page;
}

std::string sign_in_page(bool arabic, std::string_view key) {
  return sign_in_page_with(arabic, text(arabic, key));
}

std::string format_elapsed(std::int64_t seconds) {
  const std::int64_t total = std::max<std::int64_t>(seconds, 0);
  const auto hours = total / 3600;
  const auto minutes = total / 60 % 60;
  const auto secs = total % 60;
  char buffer[48];
  if (hours > 0) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(secs));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(minutes),
                  static_cast<long long>(secs));
  }
  return buffer;
}

TrayTooltip tray_tooltip(const TooltipInput& input) {
  if (input.recording) {
    const auto time = format_elapsed(input.elapsed_sec);
    if (input.paused)
      return {text(input.arabic, "tray.tooltipPaused", {{"time", time}}), TrayIconKind::paused};
    return {text(input.arabic, "tray.tooltipRecording", {{"time", time}}), TrayIconKind::recording};
  }
  if (input.has_attention) return {text(input.arabic, "tray.tooltipAttention"), TrayIconKind::attention};
  return {text(input.arabic, "tray.tooltip"), input.auto_paused ? TrayIconKind::paused : TrayIconKind::idle};
}

TrayTooltip tray_tooltip(const formats::Snapshot& snapshot) {
  TooltipInput input;
  input.arabic = snapshot.locale == formats::Language::ar;
  if (const auto* recording = std::get_if<formats::status::Recording>(&snapshot.status)) {
    input.recording = true;
    input.paused = recording->paused;
    input.elapsed_sec = static_cast<std::int64_t>(std::min<std::uint64_t>(recording->elapsed_sec, INT64_MAX));
  }
  input.has_attention = !snapshot.attention.empty();
  input.auto_paused = snapshot.auto_paused.has_value();
  return tray_tooltip(input);
}

}  // namespace velmor::locale

#pragma once
#include <span>
#include <string_view>

// The catalogue texts compiled into the program from ui/i18n/en.json and ui/i18n/ar.json.
namespace velmor::locale::data {

struct Entry {
  std::string_view key;  // the dotted path of the leaf, "tray.tooltipRecording"
  std::string_view text;
};

std::span<const Entry> english();
std::span<const Entry> arabic();

}  // namespace velmor::locale::data

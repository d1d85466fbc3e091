#pragma once
#include <string>
#include <string_view>
#include <vector>

// Unicode rules that plain bytes do not give: which characters are white space (the White_Space
// property, so no-break and ideographic spaces count too) and the full lower-case mapping
// ("İ" becomes two characters). Texts are UTF-8; an ill-formed sequence is no white space and is
// lower-cased as U+FFFD.
namespace velmor::unicode {

bool is_space(char32_t c);

std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// The pieces of `text` between runs of white space, none of them empty.
std::vector<std::string_view> split_at_space(std::string_view text);

// The text in lower case by the language-neutral full mapping.
std::string to_lower(std::string_view text);

}  // namespace velmor::unicode

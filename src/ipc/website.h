#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "endpoints/url.h"

// Pages of the web application that the front end may open in the user's browser.
namespace velmor::ipc {

inline constexpr std::string_view kNotAPage = "not a page of the website";

// The page address for `path` ("/settings", "/meetings/<id>") on the web application, or none
// for anything that could leave it: no leading "/", a "//" start, a backslash, "..", or ":",
// written plainly or percent-escaped.
std::optional<std::string> website_page_url(const endpoints::Url& web_app, std::string_view path);

}  // namespace velmor::ipc

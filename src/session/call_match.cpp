#include "session/call_match.h"

#include <string_view>

namespace velmor::session {
namespace {

bool title_continues(std::string_view shorter, std::string_view longer) {
  if (shorter.size() > longer.size()) std::swap(shorter, longer);
  if (shorter == longer) return true;
  return longer.substr(0, shorter.size()) == shorter && longer[shorter.size()] == ' ';
}

}  // namespace

bool same_identity(const CallIdentity& a, const CallIdentity& b) {
  if (a.meeting_id && b.meeting_id) return *a.meeting_id == *b.meeting_id;
  if (!a.title || !b.title) return true;
  return title_continues(*a.title, *b.title);
}

}  // namespace velmor::session

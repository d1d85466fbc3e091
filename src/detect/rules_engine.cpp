#include <algorithm>

#include "detect/rules.h"
#include "util/unicode.h"

namespace velmor::detect::rules {
namespace {

using formats::CallApp;
using formats::Surface;
using session::CallMatch;

CallMatch make_match(std::string app_id, std::string app_label, std::optional<std::string> window_title,
                     std::uint32_t pid, Surface surface, bool ask_first, CallApp app) {
  CallMatch match;
  match.app_id = std::move(app_id);
  match.app_label = std::move(app_label);
  if (window_title) match.title_key = derive_title_key(*window_title);
  match.window_title = std::move(window_title);
  // The session's same-call rule compares meetings by their names; these apps show no meeting id.
  match.identity = session::CallIdentity{match.title_key, std::nullopt};
  match.pid = pid;
  match.surface = surface;
  match.ask_first = ask_first;
  match.app = app;
  return match;
}

std::string extra_app_label(const formats::ExtraApp& extra, std::string_view exe) {
  return unicode::trim(extra.name).empty() ? std::string(exe) : extra.name;
}

bool matches_any_rule(const WindowObservation& observation) {
  const auto rules = call_rules();
  return std::any_of(rules.begin(), rules.end(),
                     [&](const CallRule& r) { return rule_matches(r, observation); });
}

// The switches after the account's "known:<kind>" entries that are off on this platform.
Toggles effective_toggles(Toggles toggles, formats::Platform platform,
                          const std::vector<formats::ExtraApp>& extra) {
  constexpr std::string_view kKnown = "known:";
  for (const auto& app : extra) {
    if (app.platform != platform || app.on || !app.app_id.starts_with(kKnown)) continue;
    if (auto kind = parse_known_app(std::string_view(app.app_id).substr(kKnown.size()))) {
      toggles[static_cast<std::size_t>(*kind)] = false;
    }
  }
  return toggles;
}

struct BrowserGroup {
  std::vector<const WindowObservation*> members;
};

}  // namespace

bool rule_matches(const CallRule& rule, const WindowObservation& observation) {
  return std::any_of(rule.exe_names.begin(), rule.exe_names.end(),
                     [&](std::string_view name) { return equals_ascii_case(name, observation.exe); });
}

const formats::ExtraApp* find_extra_app(const std::vector<formats::ExtraApp>& extra_apps,
                                        formats::Platform platform, std::string_view exe) {
  if (exe.empty()) return nullptr;
  for (const auto& app : extra_apps) {
    if (app.platform == platform && app.on && equals_ascii_case(app.app_id, exe)) return &app;
  }
  return nullptr;
}

void remember_browser_match(BrowserMemory& memory, std::string_view exe, std::uint32_t app_pid,
                            const CallMatch& match) {
  for (auto& entry : memory) {
    if (entry.exe == exe && entry.app_pid == app_pid) {
      entry.match = match;
      return;
    }
  }
  memory.push_back({std::string(exe), app_pid, match});
}

void forget_unseen_browsers(BrowserMemory& memory,
                            const std::vector<std::pair<std::string, std::uint32_t>>& seen) {
  std::erase_if(memory, [&](const BrowserMemoryEntry& entry) {
    return std::none_of(seen.begin(), seen.end(), [&](const auto& key) {
      return key.first == entry.exe && key.second == entry.app_pid;
    });
  });
}

std::vector<CallMatch> evaluate(const std::vector<WindowObservation>& observations,
                                formats::Platform platform, const Toggles& given,
                                const std::vector<formats::ExtraApp>& extra_apps, BrowserMemory& memory) {
  const Toggles toggles = effective_toggles(given, platform, extra_apps);
  std::vector<CallMatch> answer;

  for (const auto& rule : call_rules()) {
    if (!rule.toggle) continue;
    std::vector<const WindowObservation*> candidates;
    for (const auto& o : observations) {
      if (rule_matches(rule, o)) candidates.push_back(&o);
    }
    if (candidates.empty() || !toggle_on(toggles, *rule.toggle)) continue;
    std::optional<std::string> title;
    for (const auto* candidate : candidates) {
      for (const auto& t : candidate->titles) {
        if (title_is_meeting(rule, normalize_title(t))) {
          title = t;
          break;
        }
      }
      if (title) break;
    }
    answer.push_back(make_match(candidates.front()->exe, std::string(rule.name), std::move(title),
                                candidates.front()->app_pid, Surface::desktop, false, rule.app));
  }

  std::vector<BrowserGroup> groups;
  for (const auto& o : observations) {
    if (matches_any_rule(o) || !(o.is_browser || is_browser_exe(o.exe))) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const BrowserGroup& g) {
      return g.members.front()->app_pid == o.app_pid && equals_ascii_case(g.members.front()->exe, o.exe);
    });
    if (group == groups.end()) {
      groups.push_back({{&o}});
    } else {
      group->members.push_back(&o);
    }
  }

  std::vector<std::pair<std::string, std::uint32_t>> seen_browsers;
  if (toggle_on(toggles, KnownAppKind::browser)) {
    for (const auto& group : groups) {
      const auto& head = *group.members.front();
      seen_browsers.emplace_back(head.exe, head.app_pid);
      std::optional<CallMatch> found;
      for (const auto* member : group.members) {
        for (const auto& t : member->titles) {
          const auto normalized = normalize_title(t);
          for (const auto& rule : call_rules()) {
            if (title_is_meeting(rule, normalized)) {
              found = make_match(head.exe, std::string(rule.name), t, head.app_pid, Surface::browser, false,
                                 rule.app);
              break;
            }
          }
          if (found) break;
        }
        if (found) break;
      }
      if (found) {
        remember_browser_match(memory, head.exe, head.app_pid, *found);
        answer.push_back(std::move(*found));
        continue;
      }
      const auto remembered = std::find_if(memory.begin(), memory.end(), [&](const BrowserMemoryEntry& e) {
        return e.exe == head.exe && e.app_pid == head.app_pid;
      });
      if (remembered != memory.end()) {
        answer.push_back(remembered->match);
      } else if (const auto* extra = find_extra_app(extra_apps, platform, head.exe)) {
        // Only the account says this browser is a call app, and no meeting is recognised in it:
        // the user is asked before anything records.
        answer.push_back(make_match(head.exe, extra_app_label(*extra, head.exe), std::nullopt, head.app_pid,
                                    Surface::browser, true, CallApp::other));
      }
    }
  }
  forget_unseen_browsers(memory, seen_browsers);

  for (const auto& o : observations) {
    if (o.exe.empty() || matches_any_rule(o) || o.is_browser || is_browser_exe(o.exe)) continue;
    const bool taken = std::any_of(answer.begin(), answer.end(), [&](const CallMatch& m) {
      return m.surface == Surface::desktop && equals_ascii_case(m.app_id, o.exe);
    });
    if (taken) continue;
    if (const auto* extra = find_extra_app(extra_apps, platform, o.exe)) {
      answer.push_back(make_match(o.exe, extra_app_label(*extra, o.exe), std::nullopt, o.app_pid,
                                  Surface::desktop, false, CallApp::other));
    }
  }
  return answer;
}

std::vector<formats::SeenApp> find_new_apps(const std::vector<WindowObservation>& observations,
                                            formats::Platform platform,
                                            const std::vector<formats::ExtraApp>& extra_apps) {
  BrowserMemory scratch;
  const auto matches = evaluate(observations, platform, kAllOn, {}, scratch);
  std::vector<formats::SeenApp> answer;
  for (const auto& o : observations) {
    if (o.exe.empty() || matches_any_rule(o)) continue;
    const bool explained = std::any_of(matches.begin(), matches.end(), [&](const CallMatch& m) {
      return m.pid == o.app_pid && equals_ascii_case(m.app_id, o.exe);
    });
    if (explained) continue;
    const bool listed = std::any_of(extra_apps.begin(), extra_apps.end(), [&](const formats::ExtraApp& a) {
      return a.platform == platform && equals_ascii_case(a.app_id, o.exe);
    });
    if (listed) continue;
    const bool already = std::any_of(answer.begin(), answer.end(), [&](const formats::SeenApp& s) {
      return equals_ascii_case(s.app_id, o.exe);
    });
    if (!already) answer.push_back({o.exe, o.exe});
  }
  return answer;
}

}  // namespace velmor::detect::rules

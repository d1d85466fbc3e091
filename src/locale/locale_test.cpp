#include "locale/locale.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <vector>

#include "util/text.h"

namespace velmor::locale {
namespace {

using Ordered = nlohmann::ordered_json;

Ordered load_document(const std::string& name) {
  std::ifstream in(std::string(VELMOR_I18N_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  return Ordered::parse(in);
}

// Every leaf as (dotted key, text) in document order; a leaf that is not a string is a fault.
void flatten(const Ordered& node, const std::string& prefix,
             std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& [name, value] : node.items()) {
    const std::string key = prefix.empty() ? name : prefix + "." + name;
    if (value.is_object()) {
      flatten(value, key, out);
    } else {
      ASSERT_TRUE(value.is_string()) << key;
      out.emplace_back(key, value.get<std::string>());
    }
  }
}

std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex kPlaceholder(R"(\{[A-Za-z]+\})");
  std::vector<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), kPlaceholder), end; it != end; ++it)
    names.push_back(it->str());
  return names;
}

// A text that counts something comes in plural forms, "key_one", "key_other" and the other
// plural categories of its language; each language holds the forms its own rules need.
struct Family {
  std::string key;
  std::map<std::string, std::string> forms;  // category (or "" for a plain text) → text
};

std::vector<Family> families(const std::vector<std::pair<std::string, std::string>>& leaves) {
  static const std::regex kPlural(R"((.+)_(zero|one|two|few|many|other))");
  std::vector<Family> out;
  for (const auto& [key, text] : leaves) {
    std::smatch m;
    const bool plural = std::regex_match(key, m, kPlural);
    const std::string base = plural ? m[1].str() : key;
    if (out.empty() || out.back().key != base || !plural) out.push_back({base, {}});
    out.back().forms[plural ? m[2].str() : ""] = text;
  }
  return out;
}

TEST(Catalogue, BothLanguagesHoldTheSameKeysAndPlaceholdersInTheSameOrder) {
  std::vector<std::pair<std::string, std::string>> english_leaves, arabic_leaves;
  flatten(load_document("en.json"), "", english_leaves);
  flatten(load_document("ar.json"), "", arabic_leaves);
  const auto english = families(english_leaves);
  const auto arabic = families(arabic_leaves);
  ASSERT_EQ(english.size(), 366u);
  ASSERT_EQ(arabic.size(), english.size());

  const std::set<std::string> shared = {
      "tray.tooltip",         "tray.destinations.qzd", "windows.tray.title",
      "windows.firstRun.who", "settings.apps.teams",   "settings.apps.zoom",
      "settings.apps.webex",  "settings.apps.slack",   "settings.processing.models.own",
      "settings.languageEn",  "settings.languageAr",   "ask.header"};
  std::map<std::string, int> namespaces;
  for (std::size_t i = 0; i < english.size(); ++i) {
    const auto& key = english[i].key;
    ASSERT_EQ(arabic[i].key, key) << "position " << i;
    const auto& en_forms = english[i].forms;
    const auto& ar_forms = arabic[i].forms;
    // Plain in both, or plural in both with an "other" form.
    const bool plural = !en_forms.contains("");
    EXPECT_EQ(!ar_forms.contains(""), plural) << key;
    if (plural) {
      EXPECT_TRUE(en_forms.contains("other")) << key;
      EXPECT_TRUE(ar_forms.contains("other")) << key;
    }
    const std::string& en = en_forms.begin()->second;
    for (const auto& [category, text] : en_forms)
      EXPECT_EQ(placeholders(text), placeholders(en)) << key << category;
    for (const auto& [category, ar] : ar_forms) {
      EXPECT_EQ(placeholders(ar), placeholders(en)) << key << category;
      EXPECT_EQ(ar == en, shared.contains(key)) << key << category;
      EXPECT_EQ(ar.find("Velmor"), std::string::npos) << key;
    }
    EXPECT_EQ(en.find("Velmor"), std::string::npos) << key;
    ++namespaces[key.substr(0, key.find('.'))];
  }
  EXPECT_EQ(namespaces, (std::map<std::string, int>{{"tray", 124},
                                                    {"windows", 73},
                                                    {"auth", 4},
                                                    {"settings", 148},
                                                    {"ask", 5},
                                                    {"badge", 1},
                                                    {"startup", 11}}));
}

TEST(Catalogue, EmbeddedTablesMatchTheDocuments) {
  for (bool arabic : {false, true}) {
    std::vector<std::pair<std::string, std::string>> leaves;
    flatten(load_document(arabic ? "ar.json" : "en.json"), "", leaves);
    const auto& embedded = catalogue(arabic);
    EXPECT_EQ(embedded.size(), leaves.size());
    for (const auto& [key, value] : leaves) {
      auto found = embedded.find(key);
      ASSERT_TRUE(found) << key;
      EXPECT_EQ(*found, value) << key;
    }
  }
}

TEST(Text, FallsBackToEnglishThenToTheKey) {
  const data::Entry en_entries[] = {{"tray.status.ready", "Ready"}, {"tray.only", "English only"}};
  const data::Entry ar_entries[] = {{"tray.status.ready", "جاهز"}};
  const Catalogue en(en_entries), ar(ar_entries);
  EXPECT_EQ(text_in(ar, en, "tray.status.ready", {}), "جاهز");
  EXPECT_EQ(text_in(ar, en, "tray.only", {}), "English only");
  EXPECT_EQ(text_in(ar, en, "tray.nowhere", {}), "tray.nowhere");
  EXPECT_EQ(text_in(ar, en, "tray.status", {}), "tray.status");  // a namespace is not a text

  // The same on the embedded catalogues.
  EXPECT_EQ(text(true, "tray"), "tray");
  EXPECT_EQ(text(false, "tray.attention.some_new_code"), "tray.attention.some_new_code");
  EXPECT_EQ(text(true, "tray.status.ready"), "جاهز");
  EXPECT_EQ(text(false, "tray.status.ready"), "Ready");
}

TEST(Text, FillsTheProductNameThenTheVariables) {
  struct Case {
    bool arabic;
    std::string key;
    std::vector<Var> vars;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, "tray.tooltip", {}, "Velmor"},
      {true, "windows.tray.title", {}, "Velmor"},
      {false, "tray.chips.waiting", {{"count", "1"}}, "Waiting, 1 ahead"},
      {false, "tray.tooltipRecording", {{"time", "1:05"}}, "Velmor: Recording 1:05"},
      {false, "tray.tooltipRecording", {}, "Velmor: Recording {time}"},
      {false,
       "tray.attention.accessibility_missing",
       {},
       "Accessibility isn't working for Velmor, so it can't tell your meetings apart. If it's already on, "
       "remove "
       "Velmor with the minus (−) button and add it again."},
      {false,
       "tray.status.sending_other",
       {{"total", "9"}, {"sent", "2"}, {"unused", "x"}},
       "Sending 2 of 9 pieces"},
      // A value is inserted as it is, never read for placeholders of its own.
      {false, "tray.status.notesMeta", {{"duration", "{to}"}, {"to", "email"}}, "{to} · sent to email"},
      {false, "tray.actions.thisCall", {{"app", "<b>&"}}, "<b>& call"},
      {true, "ask.question", {{"app", "Zoom"}}, "بدأت مكالمة Zoom. هل تريد تسجيلها؟"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.arabic, c.key, c.vars), c.want) << c.key;
  EXPECT_EQ(fill("{a} {productName} {", {}), "{a} Velmor {");
  EXPECT_EQ(fill("{{x}}", std::vector<Var>{{"x", "1"}}), "{1}");
}

TEST(UiLanguage, FollowsTheGettextOrderOfTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"LANG", "ar_EG.UTF-8"}}, true},
      {{{"LANG", "ar"}}, true},
      {{{"LANG", "en_US.UTF-8"}}, false},
      {{{"LANG", "arn_CL.UTF-8"}}, false},  // Mapudungun, not Arabic
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ar_SA.UTF-8"}}, true},
      {{{"LC_MESSAGES", "ar_SA.UTF-8"}, {"LC_ALL", "en_GB.UTF-8"}}, false},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "ar:en"}}, true},
      {{{"LANG", "ar_EG.UTF-8"}, {"LANGUAGE", ":en_GB:ar"}}, false},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "ar"}}, false},  // gettext ignores LANGUAGE in the C locale
      {{{"LC_ALL", ""}, {"LANG", "AR_JO"}}, true},
  };
  for (const auto& c : cases) {
    paths::Environment env = [&](const std::string& name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(ui_is_arabic_in(env), c.want) << shown;
  }
}

TEST(SignInPage, IsThePageInTheUserLanguage) {
  EXPECT_EQ(
      sign_in_page(false, "auth.callback.done"),
      "<!doctype html><html lang=\"en\" dir=\"ltr\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<title>Velmor</title></head><body><p>You are signed in. You can close this tab and go back to "
      "Velmor.</p></body></html>");
  EXPECT_EQ(
      sign_in_page(true, "auth.callback.cancelled"),
      "<!doctype html><html lang=\"ar\" dir=\"rtl\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<title>Velmor</title></head><body><p>" +
          text(true, "auth.callback.cancelled") + "</p></body></html>");
  EXPECT_NE(text(true, "auth.callback.cancelled"), text(false, "auth.callback.cancelled"));
}

TEST(SignInPage, EscapesEveryTextItPlaces) {
  for (bool arabic : {false, true}) {
    const std::string page = sign_in_page_with(arabic, "Signed <b>in</b> & \"done\" 'now'");
    EXPECT_NE(page.find("<p>Signed &lt;b&gt;in&lt;/b&gt; &amp; &quot;done&quot; &#39;now&#39;</p>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<b>"), std::string::npos);
  }
  EXPECT_EQ(escape_html("a<>&\"'z"), "a&lt;&gt;&amp;&quot;&#39;z");
}

TEST(TrayTooltip, FormatsTheElapsedTime) {
  struct Case {
    std::int64_t seconds;
    const char* want;
  };
  for (auto [seconds, want] : {Case{0, "0:00"},
                               {5, "0:05"},
                               {65, "1:05"},
                               {3599, "59:59"},
                               {3600, "1:00:00"},
                               {3725, "1:02:05"},
                               {90061, "25:01:01"},
                               {-3, "0:00"}}) {
    EXPECT_EQ(format_elapsed(seconds), want) << seconds;
  }
}

TEST(TrayTooltip, PicksTheTextAndTheIcon) {
  struct Case {
    TooltipInput input;
    TrayTooltip want;
  };
  const std::vector<Case> cases = {
      {{.recording = true, .elapsed_sec = 3725}, {"Velmor: Recording 1:02:05", TrayIconKind::recording}},
      {{.recording = true, .paused = true, .elapsed_sec = 65}, {"Velmor: Paused 1:05", TrayIconKind::paused}},
      // During a recording attention codes change neither text nor icon.
      {{.recording = true, .elapsed_sec = 5, .has_attention = true, .auto_paused = true},
       {"Velmor: Recording 0:05", TrayIconKind::recording}},
      {{.has_attention = true, .auto_paused = true}, {"Velmor: needs attention", TrayIconKind::attention}},
      {{.auto_paused = true}, {"Velmor", TrayIconKind::paused}},
      {{}, {"Velmor", TrayIconKind::idle}},
      {{.arabic = true, .recording = true, .elapsed_sec = 65},
       {"Velmor: جارٍ التسجيل 1:05", TrayIconKind::recording}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(tray_tooltip(cases[i].input), cases[i].want) << "row " << i;
}

TEST(TrayTooltip, ReadsTheSnapshot) {
  formats::Snapshot snapshot;
  EXPECT_EQ(tray_tooltip(snapshot), (TrayTooltip{"Velmor", TrayIconKind::idle}));
  snapshot.auto_paused = formats::AutoPausedView{};
  EXPECT_EQ(tray_tooltip(snapshot), (TrayTooltip{"Velmor", TrayIconKind::paused}));
  snapshot.attention.push_back(formats::AttentionCode{});
  EXPECT_EQ(tray_tooltip(snapshot).kind, TrayIconKind::attention);
  formats::status::Recording recording;
  recording.elapsed_sec = 90061;
  recording.paused = true;
  snapshot.status = recording;
  snapshot.locale = formats::Language::ar;
  EXPECT_EQ(tray_tooltip(snapshot), (TrayTooltip{"Velmor: متوقف مؤقتًا 25:01:01", TrayIconKind::paused}));
}

}  // namespace
}  // namespace velmor::locale

#include "paths/paths.h"

#include <gtest/gtest.h>

#include <map>

namespace velmor::paths {
namespace {

Environment env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Resolve, FolderTableFollowsXdgAndHome) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string data_dir;
    std::string log_dir;
  };
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.velmor.desktop", "/home/u/.local/state/com.velmor.desktop/logs"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s/"}},
       "/d/com.velmor.desktop",
       "/s/com.velmor.desktop/logs"},
      // A relative XDG value is not a base folder; HOME is used instead.
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}, {"XDG_STATE_HOME", ""}},
       "/home/u/.local/share/com.velmor.desktop",
       "/home/u/.local/state/com.velmor.desktop/logs"},
      {{{"XDG_DATA_HOME", "/mnt/a"}, {"XDG_STATE_HOME", "/mnt/b"}}, "/mnt/a/com.velmor.desktop",
       "/mnt/b/com.velmor.desktop/logs"},
  };
  for (const auto& c : cases) {
    auto paths = resolve(env_of(c.vars));
    ASSERT_TRUE(paths) << c.data_dir << ": " << paths.error();
    EXPECT_EQ(paths->data_dir, c.data_dir);
    EXPECT_EQ(paths->log_dir, c.log_dir);
    EXPECT_EQ(paths->queue_dir, std::filesystem::path(c.data_dir) / "queue");
    EXPECT_EQ(paths->queue_db, std::filesystem::path(c.data_dir) / "queue.sqlite3");
    EXPECT_EQ(paths->prefs_file, std::filesystem::path(c.data_dir) / "prefs.json");
  }
}

TEST(Resolve, NamesTheMissingFolder) {
  auto no_home = resolve(env_of({}));
  ASSERT_FALSE(no_home);
  EXPECT_NE(no_home.error().find("application data"), std::string::npos) << no_home.error();

  auto no_state = resolve(env_of({{"XDG_DATA_HOME", "/d"}}));
  ASSERT_FALSE(no_state);
  EXPECT_NE(no_state.error().find("application log"), std::string::npos) << no_state.error();
}

TEST(Resolve, IsStableAndCreatesNothing) {
  const auto temp = std::filesystem::temp_directory_path() / ("velmor-paths-" + std::to_string(::getpid()));
  std::filesystem::remove_all(temp);
  auto env = env_of({{"HOME", temp.string()}});
  auto first = resolve(env);
  auto second = resolve(env);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(NormalizeLexically, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (auto [in, want] : {Case{"/data/./models/../cache", "/data/cache"}, {"/../data", "/data"},
                          {"models/../../cache", "cache"}, {"/data//models/", "/data/models"}, {"/", "/"},
                          {"/..", "/"}, {"./x", "x"}, {"", ""}, {"..", ""}, {"a/b/../../..", ""}, {"//a", "/a"}}) {
    EXPECT_EQ(normalize_lexically(in).string(), want) << "input '" << in << "'";
  }
}

TEST(JoinOrAbsolute, Cases) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  for (auto [base, path, want] : {Case{"/base", "/x/y", "/x/y"}, {"/base", "x/../y", "/base/y"},
                                  {"/base", "../y", "/y"}, {"/base", "../../../y", "/y"}, {"rel", "x", "rel/x"}}) {
    EXPECT_EQ(join_or_absolute(base, path).string(), want) << base << " + " << path;
  }
}

}  // namespace
}  // namespace velmor::paths

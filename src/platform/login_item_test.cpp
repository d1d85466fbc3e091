// The autostart entry as other programs read it: desktop-file-validate accepts it, and GLib's
// desktop-entry reader launches exactly the program's path with "--autostarted", however odd
// the path's characters.
#include "platform/login_item.h"
#include "util/testing/temp_dir.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace velmor::platform {
namespace {

using velmor::testing::TempDir;
using velmor::testing::read_text;

TEST(AutostartDir, TheBaseDirectoryRules) {
  EXPECT_EQ(autostart_dir("/x/config", "/home/me"), "/x/config/autostart");
  EXPECT_EQ(autostart_dir("relative", "/home/me"), "/home/me/.config/autostart");
  EXPECT_EQ(autostart_dir(nullptr, "/home/me"), "/home/me/.config/autostart");
  EXPECT_EQ(autostart_dir(nullptr, nullptr), "");
}

TEST(ExecArgument, QuotedByTheDesktopEntryRules) {
  EXPECT_EQ(desktop_exec_argument("/opt/velmor/velmor"), R"("/opt/velmor/velmor")");
  // The quoting rule escapes once, the string rule doubles every backslash that gives.
  EXPECT_EQ(desktop_exec_argument(R"(/a b/100%/"x"/$HOME/`y`/c\d)"),
            R"("/a b/100%%/\\"x\\"/\\$HOME/\\`y\\`/c\\\\d")");
}

TEST(XdgLoginItem, OnOffAndWhatCountsAsOurs) {
  TempDir dir;
  auto item = xdg_login_item(dir.path() / "autostart");
  EXPECT_EQ(item->is_on(), false);
  ASSERT_TRUE(item->turn_on("/opt/velmor/velmor"));
  EXPECT_EQ(item->is_on(), true);
  const auto entry = dir.path() / "autostart" / "com.velmor.desktop.desktop";
  EXPECT_EQ((std::filesystem::status(entry.parent_path()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n";
  EXPECT_EQ(item->is_on(), false) << "an entry of the user's own under this name is not ours";
  std::ofstream(entry) << "not a desktop entry";
  EXPECT_EQ(item->is_on(), false);
  ASSERT_TRUE(item->turn_off());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(item->turn_off()) << "off twice is fine";
}

// A kill between the write and the rename leaves the entry's temporary file in a folder that other
// programs share: the next look or write removes it, and leaves theirs.
TEST(XdgLoginItem, OwnTemporariesOfAnEarlierRunGoOthersStay) {
  TempDir dir;
  const auto folder = dir.path() / "autostart";
  std::filesystem::create_directories(folder);
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {".com.velmor.desktop.desktop.tmp-0badc0de", ".other.desktop.tmp-0badc0de"}) {
    std::ofstream(folder / name) << "[Desktop Entry]";
    std::filesystem::last_write_time(folder / name, old);
  }
  // A FIFO under the entry's name is no entry, and looking at it does not wait for a writer.
  ASSERT_EQ(::mkfifo((folder / "com.velmor.desktop.desktop").c_str(), 0600), 0);
  auto item = xdg_login_item(folder);
  EXPECT_EQ(item->is_on(), false);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".other.desktop.tmp-0badc0de", "com.velmor.desktop.desktop"}));
}

std::string validator_says(const std::filesystem::path& entry, int& status) {
  const std::string validate = "desktop-file-validate '" + entry.string() + "' 2>&1";
  FILE* pipe = ::popen(validate.c_str(), "r");
  if (pipe == nullptr) return "desktop-file-validate could not run";
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) said += buffer;
  status = WEXITSTATUS(::pclose(pipe));
  return said;
}

// The program at an awkward path is a script that writes down how it was started. GLib's own
// launcher looks the program up before it expands the field codes, so it finds no program whose
// path holds `%`; that one character is checked on GLib's reading of the line instead.
TEST(XdgLoginItem, OtherProgramsReadBackThePathAndTheArgument) {
  for (const char* name : {R"(my "apps" $HOME \ `x`)", R"(my "apps" $HOME 100% \ `x`)"}) {
    TempDir dir;
    const auto folder = dir.path() / name;
    std::filesystem::create_directories(folder);
    const auto program = folder / "velmor";
    const auto out = dir.path() / "started-with";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    auto item = xdg_login_item(dir.path() / "autostart");
    ASSERT_TRUE(item->turn_on(program.string()));
    const auto entry = dir.path() / "autostart" / "com.velmor.desktop.desktop";
    EXPECT_EQ(item->is_on(), true) << name;

    int status = -1;
    const auto said = validator_says(entry, status);
    EXPECT_EQ(status, 0) << said << "\n" << read_text(entry);
    EXPECT_EQ(said.find("error"), std::string::npos) << said;

    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    g_key_file_free(file);
    ASSERT_NE(exec, nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
    g_free(exec);
    ASSERT_EQ(argc, 2);
    std::string first = argv[0];
    const std::string second = argv[1];
    g_strfreev(argv);
    for (auto at = first.find("%%"); at != std::string::npos; at = first.find("%%", at + 1))
      first.erase(at, 1);
    EXPECT_EQ(first, program.string());
    EXPECT_EQ(second, "--autostarted");
    if (program.string().find('%') != std::string::npos) continue;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << read_text(entry);
    GError* failure = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &failure);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (failure ? failure->message : "");
    // The launch does not wait for the program; only a program that never runs waits this long.
    for (int i = 0; i < 3000 && read_text(out).find("--autostarted") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_text(out), program.string() + "\n--autostarted\n");
  }
}

}  // namespace
}  // namespace velmor::platform

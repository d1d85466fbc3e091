// Scenario: a new user signs in through the browser in the real program.
// The harness starts Xvfb, openbox, a private D-Bus session, an unlocked gnome-keyring and the
// devserver, with HOME and the XDG folders in a temp folder. This test registers its own web
// browser for http in that XDG_CONFIG_HOME's mimeapps.list (opener.mjs: headless Chromium through
// playwright-core, or curl where no Chromium is installed), starts `velmor` signed out against the
// devserver, presses Return in the sign-in window with xdotool, and checks the keyring, the page
// the browser was shown and the window that opens afterwards (the first-run window, or the tray
// popover once the first run is done). The program is stopped by its pid, the
// harness stops the rest and removes the folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "auth/keychain.h"
#include "platform/credentials.h"
#include "settings/prefs.h"
#include "tests/e2e/lib/harness.h"
#include "util/clock.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmor {
namespace {

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Says whether get_snapshot answers: without it the shell replaces every view by its state-error
// frame (a build whose get_snapshot has no body yet).
constexpr const char* kProbe = R"JS(
try {
  await window.velmor.invoke("get_snapshot");
  return "snapshot";
} catch (e) {
  return "no snapshot";
}
)JS";

class SignInProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario_ = std::make_unique<e2e::Scenario>(e2e::ScenarioOptions{
        .display = true, .window_manager = true, .dbus = true, .keyring = true, .devserver = true});
    ASSERT_TRUE(scenario_->ok()) << scenario_->failure();
    result_ = scenario_->root() / "opener-result.txt";
    const fs::path opener = scenario_->root() / "opener.sh";
    write_text(opener, "#!/bin/sh\nexec node " + std::string(VELMOR_OPENER) + " \"$1\"\n");
    ::chmod(opener.c_str(), 0755);
    write_text(scenario_->data_home() / "applications/velmor-test-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + opener.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_text(scenario_->config_home() / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=velmor-test-opener.desktop\n"
               "x-scheme-handler/https=velmor-test-opener.desktop\n");
    env_ = scenario_->env();
    write_text(scenario_->root() / "probe.js", kProbe);
    env_["VELMOR_TEST_PROBE"] = (scenario_->root() / "probe.js").string();
    env_["VELMOR_TEST_SERVER"] = scenario_->devserver_address();
    env_["VELMOR_OPENER_RESULT"] = result_.string();
    env_["VELMOR_PLAYWRIGHT"] = VELMOR_PLAYWRIGHT;
    env_["NO_AT_BRIDGE"] = "1";
    env_["ASAN_OPTIONS"] = "detect_leaks=0";
  }
  void TearDown() override {
    if (velmor_ > 0) e2e::stop(velmor_);
    scenario_.reset();
  }

  // The program's window of `label` while it is shown, found by its role among the program's
  // viewable windows.
  std::string shown(const std::string& label) const {
    std::string ids;
    e2e::run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(velmor_)}, &ids);
    std::istringstream lines(ids);
    for (std::string id; std::getline(lines, id);) {
      std::string role;
      e2e::run({"xprop", "-id", id, "WM_WINDOW_ROLE"}, &role);
      if (role.find("\"" + label + "\"") != std::string::npos) return id;
    }
    return {};
  }

  // Presses Return in the sign-in window until the browser is opened, then waits for the browser's
  // page; what the browser was shown is in seen_.
  void sign_in_with_return(const std::string& window) {
    // The page may still be loading: press Return again only when a press led to no sign-in.
    const auto opened = [&] {
      return e2e::read_text(scenario_->program_log()).find("sign-in notice: browser_opened") !=
             std::string::npos;
    };
    bool started = false;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
      e2e::run({"xdotool", "windowactivate", "--sync", window});
      e2e::run({"xdotool", "key", "--clearmodifiers", "Return"});
      started = e2e::eventually(opened, 3s);
    }
    scenario_->screenshot("signin-sign-in-window");
    ASSERT_TRUE(started) << e2e::read_text(scenario_->program_log());

    ASSERT_TRUE(
        e2e::eventually([&] { return e2e::read_text(result_).find('\n') != std::string::npos; }, 90s));
    seen_ = e2e::read_text(result_);
    const std::string way = seen_.substr(0, seen_.find('\n'));
    ASSERT_NE(way, "failed") << seen_;
    if (way == "curl") std::printf("no Chromium here: the opener posted the sign-in form with curl\n");
  }

  std::unique_ptr<e2e::Scenario> scenario_;
  e2e::Env env_;
  fs::path result_;
  std::string seen_;
  pid_t velmor_ = -1;
};

TEST_F(SignInProgram, ReturnInTheSignInWindowSignsInThroughTheBrowser) {
  velmor_ = e2e::spawn({VELMOR_BINARY}, {.env = env_,
                                         .log = scenario_->root() / "velmor.out",
                                         .pipe_fd3 = false,
                                         .stdin_text = std::nullopt})
                .pid;
  ASSERT_GT(velmor_, 0);
  // Signed out: the start window is the sign-in window, 400 ms after set-up.
  std::string window;
  ASSERT_TRUE(e2e::eventually([&] { return !(window = shown("sign-in")).empty(); }, 60s))
      << e2e::read_text(scenario_->program_log());
  std::string probe;
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const auto log = e2e::read_text(scenario_->program_log());
        const auto at = log.find("page probe sign-in: ");
        if (at == std::string::npos) return false;
        probe = log.substr(at + 20, log.find('\n', at) - at - 20);
        return true;
      },
      60s));
  // The page's first get_snapshot answers it: a page without one shows the state-error frame.
  ASSERT_EQ(probe, "\"snapshot\"") << e2e::read_text(scenario_->program_log());
  sign_in_with_return(window);
  if (HasFatalFailure()) return;
  EXPECT_NE(seen_.find("You are signed in."), std::string::npos) << seen_;
  EXPECT_NE(seen_.find("<html lang=\"en\" dir=\"ltr\">"), std::string::npos) << seen_;

  auto prefs = settings::prefs::load_or_default(scenario_->data_home() / "com.velmor.desktop/prefs.json",
                                                *SystemClock::shared());
  ASSERT_TRUE(prefs) << prefs.error();
  auth::keychain::SecretStore store(platform::secret_service_credentials());
  EXPECT_TRUE(e2e::eventually([&] { return store.read("refresh:" + prefs->install_id).has_value(); }, 30s))
      << "the keyring holds no refresh:" << prefs->install_id;
  EXPECT_TRUE(e2e::eventually([&] { return shown("sign-in").empty() && !shown("first-run").empty(); }, 30s))
      << e2e::read_text(scenario_->program_log());
  scenario_->screenshot("signin-first-run-shown");
  const std::string log = e2e::read_text(scenario_->program_log());
  EXPECT_NE(log.find("signed in"), std::string::npos) << log;
  EXPECT_EQ(log.find("sign-in did not finish"), std::string::npos) << log;
}

// Someone who signed out after the first run signs in again: the sign-in window goes and the tray
// popover opens with the account, so the screen says that the sign-in worked.
TEST_F(SignInProgram, ASignInAfterTheFirstRunOpensTheTrayPopover) {
  write_text(scenario_->data_home() / "com.velmor.desktop/prefs.json", R"({"firstRunDone": true})");
  velmor_ = e2e::spawn({VELMOR_BINARY}, {.env = env_,
                                         .log = scenario_->root() / "velmor.out",
                                         .pipe_fd3 = false,
                                         .stdin_text = std::nullopt})
                .pid;
  ASSERT_GT(velmor_, 0);
  std::string window;
  ASSERT_TRUE(e2e::eventually([&] { return !(window = shown("sign-in")).empty(); }, 60s))
      << e2e::read_text(scenario_->program_log());
  sign_in_with_return(window);
  if (HasFatalFailure()) return;
  EXPECT_NE(seen_.find("You are signed in."), std::string::npos) << seen_;
  EXPECT_TRUE(e2e::eventually([&] { return shown("sign-in").empty() && !shown("tray").empty(); }, 30s))
      << e2e::read_text(scenario_->program_log());
  scenario_->screenshot("signin-tray-shown");
  EXPECT_TRUE(shown("first-run").empty());
}

}  // namespace
}  // namespace velmor

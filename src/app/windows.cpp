#include "app/windows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/log_target.h"
#include "app/ports.h"
#include "locale/locale.h"
#include "tray/tray.h"
#include "util/log.h"

namespace velmor::app {
namespace {

constexpr std::string_view kLabels[] = {"tray", "sign-in", "first-run", "settings", "ask", "badge"};

std::optional<bool> read_first_run_done(platform::Desktop& desktop) {
  auto prefs = desktop.state().get<PrefsPort>();
  if (!prefs) return std::nullopt;
  auto done = prefs->first_run_done();
  if (!done) return std::nullopt;
  return *done;
}

}  // namespace

StartWindow choose_start_window(std::optional<bool> first_run_done, bool signed_in, bool remembered,
                                bool autostarted, bool second_start) {
  // Unreadable preferences count as a finished first run.
  const StartWindow candidate =
      first_run_done.value_or(true) ? StartWindow::tray_popover : StartWindow::first_run;
  StartWindow choice = (signed_in || remembered) ? candidate : StartWindow::sign_in;
  if (autostarted && !second_start) choice = StartWindow::none;
  return choice;
}

std::string window_title(std::string_view label, bool arabic) {
  struct Title {
    std::string_view label;
    std::string_view key;
  };
  static constexpr Title kTitles[] = {
      {"tray", "windows.tray.title"},
      {"sign-in", "windows.signIn.title"},
      {"first-run", "windows.firstRun.title"},
      {"settings", "windows.settings.title"},
      {"ask", "windows.ask.title"},
      {"badge", "windows.badge.title"},
  };
  for (const auto& title : kTitles) {
    if (title.label == label) return locale::text(arabic, title.key);
  }
  return std::string(locale::kProductName);
}

void set_window_titles(platform::Desktop& desktop, bool arabic) {
  for (auto label : kLabels) {
    if (!desktop.has_window(label)) continue;
    // A window keeps its earlier title when it cannot take the new one.
    if (auto set = desktop.set_title(label, window_title(label, arabic)); !set)
      log::warn(kLog, "the window title could not be set: {}", set.error());
  }
}

bool can_open_at_start(std::string_view label) {
  return label == "sign-in" || label == "first-run" || label == "tray";
}

namespace {

StartWindow start_window_now(platform::Desktop& desktop, bool autostarted, bool second_start) {
  const auto first_run_done = read_first_run_done(desktop);
  auto session = desktop.state().get<SessionPort>();
  const bool signed_in = session && session->signed_in();
  bool remembered = false;
  if (!signed_in) {
    auto accounts = desktop.state().get<AccountPort>();
    remembered = accounts && accounts->has_account();
  }
  return choose_start_window(first_run_done, signed_in, remembered, autostarted, second_start);
}

}  // namespace

std::string start_window_label(platform::Desktop& desktop, bool autostarted) {
  switch (start_window_now(desktop, autostarted, false)) {
    case StartWindow::none:
      return {};
    case StartWindow::sign_in:
      return "sign-in";
    case StartWindow::tray_popover:
      return "tray";
    case StartWindow::first_run:
      return "first-run";
  }
  return {};
}

void open_start_window(platform::Desktop& desktop, bool autostarted, bool second_start) {
  switch (start_window_now(desktop, autostarted, second_start)) {
    case StartWindow::none:
      return;
    case StartWindow::sign_in:
      show_window(desktop, "sign-in");
      return;
    case StartWindow::tray_popover:
      tray::open_popover(desktop);
      return;
    case StartWindow::first_run:
      open_first_run_if_pending(desktop);
      return;
  }
}

void open_first_run_if_pending(platform::Desktop& desktop) {
  auto prefs = desktop.state().get<PrefsPort>();
  if (!prefs) return;
  auto done = prefs->first_run_done();
  if (!done || *done) return;
  hide_window(desktop, "tray");
  show_window(desktop, "first-run");
}

void open_signed_in_window(platform::Desktop& desktop) {
  // Unreadable preferences count as a finished first run, as at a start.
  if (!read_first_run_done(desktop).value_or(true)) {
    open_first_run_if_pending(desktop);
    return;
  }
  tray::open_popover(desktop);
}

void on_window_event(platform::Desktop& desktop, std::string_view label, platform::WindowEvent event) {
  if (event != platform::WindowEvent::close_requested) return;
  // The framework has already refused the close: windows live as long as the program.
  if (label == "sign-in") {
    if (auto session = desktop.state().get<SessionPort>()) session->cancel_sign_in();
  }
  hide_window(desktop, label);
}

void install_close_handlers(platform::Desktop& desktop) {
  for (auto label : kLabels) {
    if (!desktop.has_window(label)) continue;
    desktop.add_window_handler(
        label, [&desktop, label](platform::WindowEvent event) { on_window_event(desktop, label, event); });
  }
}

double clamp_ask_height(double height) {
  if (std::isnan(height)) return kAskMinHeight;
  return std::clamp(height, kAskMinHeight, kAskMaxHeight);
}

void fit_ask_window(platform::Desktop& desktop, double height) {
  if (!desktop.has_window("ask")) return;
  if (!desktop.set_size("ask", kAskWidth, clamp_ask_height(height))) return;
  place_ask_window(desktop);
}

void place_ask_window(platform::Desktop& desktop) {
  if (!desktop.has_window("ask")) return;
  auto monitor = desktop.primary_monitor();
  auto size = desktop.outer_size("ask");
  if (!monitor || !*monitor || !size) {
    log::debug(kLog, "the ask window could not be placed: no screen information");
    return;
  }
  const auto at = ask_position((*monitor)->work_area, *size, ask_margin((*monitor)->scale_factor));
  auto clamp32 = [](std::int64_t v) {
    return static_cast<int>(
        std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  (void)desktop.move_window("ask", clamp32(at.x), clamp32(at.y));
}

void AskWindowPort::show() {
  auto& desktop = desktop_;
  if (!desktop.run_on_main([&desktop] {
        place_ask_window(desktop);
        show_window(desktop, "ask");
      })) {
    log::warn(kLog, "the ask window could not be reached");
  }
}

void AskWindowPort::hide() {
  auto& desktop = desktop_;
  if (!desktop.run_on_main([&desktop] { hide_window(desktop, "ask"); })) {
    log::warn(kLog, "the ask window could not be reached");
  }
}

}  // namespace velmor::app

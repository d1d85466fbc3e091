// The bodies of the recording, window and website commands: the tray popover, the ask window and
// the badge drive a recording through the recording controller, move between the program's
// windows, size their windows to their content and open pages of the web application.
#include <cmath>
#include <exception>

#include "app/commands.h"
#include "app/journal_notice.h"
#include "app/log_target.h"
#include "app/ports.h"
#include "app/windows.h"
#include "endpoints/endpoints.h"
#include "formats/snapshot.h"
#include "ipc/website.h"
#include "paths/paths.h"
#include "permissions/permissions.h"
#include "platform/shell.h"
#include "runtime/handle.h"
#include "settings/prefs.h"
#include "tray/popover.h"
#include "util/log.h"

namespace velmor::app {
namespace {

using Kind = session::UserAction::Kind;

std::shared_ptr<runtime::RuntimeHandle> handle_of(platform::Desktop& desktop) {
  return desktop.state().get<runtime::RuntimeHandle>();
}

// The dispatcher's guard has already answered for a missing handle; one that went away since is
// the same case.
void send_user_action(platform::Desktop& desktop, session::UserAction action) {
  auto handle = handle_of(desktop);
  if (!handle) {
    log::warn(kIpcLog, "{} dropped: {}", session::debug_text(action), ipc::kStillStarting);
    return;
  }
  runtime::send_user_action(*handle, action);
}

ipc::Body action_body(Kind kind) {
  return [kind](ipc::Invocation& call) {
    send_user_action(call.desktop, session::UserAction{kind, false});
    return ipc::Answer::null();
  };
}

platform::Shell& shell_of(platform::Desktop& desktop) {
  if (auto shell = desktop.state().get<platform::Shell>()) return *shell;
  // The system's own, made once: opening a page needs nothing set-up provides.
  static const std::unique_ptr<platform::Shell> system = platform::make_system_shell();
  return *system;
}

endpoints::Url web_app_address(platform::Desktop& desktop) {
  if (auto address = desktop.state().get<WebAppAddress>()) return address->url;
  return endpoints::server_address();
}

ipc::Answer open_website(ipc::Invocation& call) {
  const std::string path = call.args.string("path");
  auto page = ipc::website_page_url(web_app_address(call.desktop), path);
  if (!page) return ipc::Answer::failure(ipc::kNotAPage);
  if (auto opened = shell_of(call.desktop).open_url(*page); !opened) {
    // The cause can carry the address; the line says only what failed.
    log::warn(kIpcLog, "the system browser could not be opened");
  }
  if (auto handle = handle_of(call.desktop)) {
    // The notes of the meeting whose page was opened are no longer news; any other page, a
    // trailing slash included, leaves them offered.
    constexpr std::string_view kMeetings = "/meetings/";
    if (auto notice = handle->recent().notice();
        notice && path == std::string(kMeetings) + notice->meeting_id) {
      if (handle->recent().clear_notice_of(notice->meeting_id)) handle->changed().notify();
    }
  }
  hide_window(call.desktop, "tray");
  return ipc::Answer::null();
}

ipc::Answer set_badge_visible(ipc::Invocation& call) {
  auto handle = handle_of(call.desktop);
  if (!handle) return ipc::Answer::failure(ipc::kStillStarting);
  const bool visible = call.args.boolean("visible");
  // The flag first, so the next snapshot follows the choice even when it cannot be kept.
  runtime::set_badge_visible(*handle, visible);
  auto paths = paths::resolve();
  if (!paths) {
    log::warn(kIpcLog, "the badge choice could not be saved: {}", paths.error());
    return ipc::Answer::null();
  }
  auto saved = settings::prefs::update(
      paths->prefs_file, handle->clock(),
      [visible](settings::prefs::LocalPrefs& prefs) { prefs.badge_visible = visible; });
  if (!saved) log::warn(kIpcLog, "the badge choice could not be saved: {}", saved.error());
  return ipc::Answer::null();
}

ipc::Answer get_snapshot(ipc::Invocation& call) {
  auto handle = handle_of(call.desktop);
  if (!handle) {
    // Without a journal nothing records: the tray says why instead of waiting for a start.
    if (auto notice = journal_notice_snapshot(call.desktop))
      return ipc::Answer::value(formats::write_snapshot_json(*notice));
    return ipc::Answer::failure(ipc::kStillStarting);
  }
  // A task thread of its own, off the main thread: the build reads the journal.
  try {
    return ipc::Answer::value(formats::write_snapshot_json(runtime::build_status(*handle)));
  } catch (const std::exception& error) {
    return ipc::Answer::failure(error.what());
  }
}

// A height that is not a finite number leaves the window as it is.
template <class Fit>
ipc::Body fit_body(Fit fit) {
  return [fit](ipc::Invocation& call) {
    const double height = call.args.number("height");
    if (std::isfinite(height)) fit(call.desktop, height);
    return ipc::Answer::null();
  };
}

}  // namespace

bool first_run_waits_on_a_permission(platform::Desktop& desktop) {
  auto prefs = desktop.state().get<PrefsPort>();
  if (!prefs) return false;
  // Unreadable preferences count as a first run that is not pending.
  auto done = prefs->first_run_done();
  if (!done || *done) return false;
  using formats::PermissionKind;
  using formats::PermissionState;
  ConsentReading reading;
  if (auto given = desktop.state().get<ConsentReading>()) reading = *given;
  const permissions::Permissions system;
  const PermissionState microphone =
      reading.microphone ? reading.microphone() : system.microphone_consent(PermissionKind::microphone);
  PermissionState system_audio = PermissionState::granted;
  if (reading.system_audio) {
    system_audio = reading.system_audio();
  } else if (auto states = system.states({PermissionKind::system_audio}); !states.empty()) {
    system_audio = states.front().state;
  }
  return microphone == PermissionState::not_determined || system_audio == PermissionState::not_determined;
}

void give_window_bodies(ipc::Dispatcher& dispatcher) {
  dispatcher.set_first_run_rule({first_run_waits_on_a_permission, open_first_run_if_pending});
  dispatcher.set_body("record_now", action_body(Kind::RecordNow));
  dispatcher.set_body("pause_recording", action_body(Kind::Pause));
  dispatcher.set_body("resume_recording", action_body(Kind::Resume));
  dispatcher.set_body("stop_recording", action_body(Kind::Stop));
  dispatcher.set_body("discard_recording", action_body(Kind::Discard));
  dispatcher.set_body("mark_private", action_body(Kind::MarkPrivate));
  dispatcher.set_body("answer_ask", [](ipc::Invocation& call) {
    send_user_action(call.desktop, session::UserAction::answer_ask(call.args.boolean("record")));
    return ipc::Answer::null();
  });
  dispatcher.set_body("open_sign_in", [](ipc::Invocation& call) {
    hide_window(call.desktop, "tray");
    show_window(call.desktop, "sign-in");
    return ipc::Answer::null();
  });
  dispatcher.set_body("open_first_run", [](ipc::Invocation& call) {
    hide_window(call.desktop, "tray");
    show_window(call.desktop, "first-run");
    return ipc::Answer::null();
  });
  dispatcher.set_body("open_settings", [](ipc::Invocation& call) {
    show_window(call.desktop, "settings");
    return ipc::Answer::null();
  });
  dispatcher.set_body("hide_tray", [](ipc::Invocation& call) {
    hide_window(call.desktop, "tray");
    return ipc::Answer::null();
  });
  dispatcher.set_body("fit_ask", fit_body(fit_ask_window));
  dispatcher.set_body("fit_tray", fit_body(tray::fit_popover));
  dispatcher.set_body("open_website", open_website);
  dispatcher.set_body("set_badge_visible", set_badge_visible);
  dispatcher.set_body("get_snapshot", get_snapshot);
}

}  // namespace velmor::app

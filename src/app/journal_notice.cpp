#include "app/journal_notice.h"

#include <memory>

#include "auth/session.h"
#include "locale/locale.h"
#include "runtime/account.h"
#include "tray/tray.h"

namespace velmor::app {

void JournalNotice::set(formats::AttentionCode code) {
  std::lock_guard lock(mutex_);
  code_ = code;
}

void JournalNotice::clear() {
  std::lock_guard lock(mutex_);
  code_.reset();
}

std::optional<formats::AttentionCode> JournalNotice::code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

formats::Snapshot journal_notice_snapshot(formats::AttentionCode code,
                                          std::optional<formats::AccountView> account,
                                          formats::Language locale, std::string app_version) {
  formats::Snapshot snapshot;
  snapshot.platform = formats::Platform::windows;
  snapshot.locale = locale;
  snapshot.app_version = std::move(app_version);
  // Signed in, the tray reads "Ready" with the reason beneath it; "Record now" is dropped as it
  // is while the program starts.
  if (account) snapshot.status = formats::status::Ready{formats::RecordMode::manual};
  snapshot.account = std::move(account);
  snapshot.attention = {code};
  snapshot.update.state = formats::UpdateState::updates_off;
  return snapshot;
}

std::optional<formats::Snapshot> journal_notice_snapshot(platform::Desktop& desktop) {
  auto notice = desktop.state().get<JournalNotice>();
  if (!notice) return std::nullopt;
  auto code = notice->code();
  if (!code) return std::nullopt;
  std::optional<formats::AccountView> account;
  formats::Language locale = locale::ui_is_arabic() ? formats::Language::ar : formats::Language::en;
  auto session = desktop.state().get<auth::session::Session>();
  if (auto signed_in = session ? session->current() : std::nullopt) {
    account = formats::AccountView{signed_in->name, signed_in->email, signed_in->workspace_name};
    locale = signed_in->language;
  } else if (auto accounts = desktop.state().get<runtime::account::AccountStore>()) {
    if (auto remembered = accounts->current()) {
      account = formats::AccountView{remembered->name, remembered->email, remembered->workspace_name};
      if (remembered->locale == "ar") locale = formats::Language::ar;
      if (remembered->locale == "en") locale = formats::Language::en;
    }
  }
  return journal_notice_snapshot(*code, std::move(account), locale, VELMOR_VERSION);
}

void show_journal_notice(platform::Desktop& desktop, formats::AttentionCode code) {
  desktop.state().put(std::make_shared<JournalNotice>());
  desktop.state().get<JournalNotice>()->set(code);
  resend_journal_notice(desktop);
}

void resend_journal_notice(platform::Desktop& desktop) {
  auto snapshot = journal_notice_snapshot(desktop);
  if (!snapshot) return;
  const auto tooltip = locale::tray_tooltip(*snapshot);
  tray::update_icon(desktop, tray::TrayIconState{tooltip.text, static_cast<tray::IconKind>(tooltip.kind)});
  (void)desktop.emit("snapshot", formats::write_snapshot_json(*snapshot));
}

void clear_journal_notice(platform::Desktop& desktop) {
  if (auto notice = desktop.state().get<JournalNotice>()) notice->clear();
}

}  // namespace velmor::app

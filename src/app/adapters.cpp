#include "app/adapters.h"

#include "auth/session.h"
#include "runtime/account.h"
#include "runtime/handle.h"
#include "settings/prefs.h"

namespace velmor::app {
namespace {

class FilePrefs final : public PrefsPort {
 public:
  FilePrefs(std::filesystem::path file, std::shared_ptr<const Clock> clock)
      : file_(std::move(file)), clock_(std::move(clock)) {}
  Result<bool, std::string> first_run_done() override {
    return TRY(settings::prefs::load_or_default(file_, *clock_)).first_run_done;
  }
  Result<std::string, std::string> appearance() override {
    switch (TRY(settings::prefs::load_or_default(file_, *clock_)).appearance.value) {
      case formats::Appearance::light:
        return std::string("light");
      case formats::Appearance::dark:
        return std::string("dark");
      default:
        return std::string("system");
    }
  }

 private:
  const std::filesystem::path file_;
  const std::shared_ptr<const Clock> clock_;
};

class SessionAdapter final : public SessionPort {
 public:
  explicit SessionAdapter(SessionPtr session) : session_(std::move(session)) {}
  bool signed_in() override { return session_->current().has_value(); }
  void cancel_sign_in() override { session_->cancel_sign_in(); }

 private:
  SessionPtr session_;
};

class AccountAdapter final : public AccountPort {
 public:
  explicit AccountAdapter(AccountsPtr accounts) : accounts_(std::move(accounts)) {}
  bool has_account() override { return accounts_->current().has_value(); }

 private:
  AccountsPtr accounts_;
};

class ControllerAdapter final : public ControllerPort {
 public:
  explicit ControllerAdapter(HandlePtr handle) : handle_(std::move(handle)) {}
  std::uint64_t mono_ms() override { return handle_->clock().mono_ms(); }
  void send_stop(std::uint64_t at_ms) override {
    runtime::send_command(*handle_,
                          runtime::command::Event{session::event::Control{at_ms, session::ControlKind::Stop}});
  }
  bool barrier(std::chrono::milliseconds timeout) override {
    return runtime::ask_with_reply(*handle_, std::chrono::steady_clock::now() + timeout);
  }

 private:
  HandlePtr handle_;
};

}  // namespace

std::shared_ptr<PrefsPort> file_prefs(std::filesystem::path prefs_file, std::shared_ptr<const Clock> clock) {
  return std::make_shared<FilePrefs>(std::move(prefs_file), std::move(clock));
}
std::shared_ptr<SessionPort> session_port(SessionPtr session) {
  return std::make_shared<SessionAdapter>(std::move(session));
}
std::shared_ptr<AccountPort> account_port(AccountsPtr accounts) {
  return std::make_shared<AccountAdapter>(std::move(accounts));
}
std::shared_ptr<ControllerPort> controller_port(HandlePtr handle) {
  return std::make_shared<ControllerAdapter>(std::move(handle));
}

}  // namespace velmor::app

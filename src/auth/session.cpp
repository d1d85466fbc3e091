#include "auth/session.h"

#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "formats/enums.h"
#include "util/log.h"
#include "util/sync.h"

namespace velmor::auth::session {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::auth::session"};
constexpr log::Target kAppLog{"velmor_desktop_lib::app"};
constexpr std::uint64_t kValidityMarginMs = 60'000;

// Hands the session's tokens to the device API client without keeping the session alive.
class SessionTokenSource final : public api::AccessTokenSource {
 public:
  explicit SessionTokenSource(std::weak_ptr<Session> session) : session_(std::move(session)) {}

  Result<std::string, ApiError> access_token() override {
    auto session = session_.lock();
    if (!session) return unexpected(not_signed_in());
    return session->access_token();
  }
  Result<std::string, ApiError> access_token_for(const std::string& user_id) override {
    auto session = session_.lock();
    if (!session) return unexpected(not_signed_in());
    return session->access_token_for(user_id);
  }
  Result<void, ApiError> refresh_access_token(const std::string& rejected_token) override {
    auto session = session_.lock();
    if (!session) return unexpected(not_signed_in());
    return session->refresh_access_token(rejected_token);
  }

 private:
  std::weak_ptr<Session> session_;
};

std::string_view role_text(formats::WorkspaceRole role) {
  switch (role) {
    case formats::WorkspaceRole::owner:
      return "owner";
    case formats::WorkspaceRole::admin:
      return "admin";
    case formats::WorkspaceRole::member:
      return "member";
  }
  return "member";
}

bool ends_sign_in(const ApiError& error) {
  using K = api::ApiErrorKind;
  const auto kind = error.code.kind();
  return error.status == 401 &&
         (kind == K::unauthenticated || kind == K::invalid_grant || kind == K::device_revoked);
}

}  // namespace

SignedInAccount account_of(const formats::TokenResponse& answer) {
  return SignedInAccount{answer.user.id,        answer.user.name,
                         answer.user.email,     answer.workspace.id,
                         answer.workspace.name, std::string(role_text(answer.workspace.role)),
                         answer.device_id,      answer.user.locale};
}

// ---- cancel channel ----

void CancelReceiver::State::fire() {
  {
    std::lock_guard lock(mutex);
    fired = true;
  }
  cv.notify_all();
}

bool CancelReceiver::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

bool CancelReceiver::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->fired; });
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    send();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelSender::~CancelSender() { send(); }

void CancelSender::send() {
  if (state_) state_->fire();
}

CancelChannel cancel_channel() {
  auto state = std::make_shared<CancelReceiver::State>();
  return CancelChannel{CancelSender(state), CancelReceiver(state)};
}

// ---- session ----

Session::Session(Config config, std::shared_ptr<keychain::SecretStore> store,
                 std::shared_ptr<const Clock> clock)
    : config_(std::move(config)), store_(std::move(store)), clock_(std::move(clock)) {}

std::shared_ptr<Session> Session::create(Config config, std::shared_ptr<keychain::SecretStore> store,
                                         std::shared_ptr<const Clock> clock, const MakeApi& make_api) {
  auto session = std::make_shared<Session>(std::move(config), std::move(store), std::move(clock));
  session->token_source_ = std::make_shared<SessionTokenSource>(session);
  session->api_ = make_api(session->token_source_);
  return session;
}

std::optional<SignedInAccount> Session::current() const {
  std::lock_guard lock(token_mutex_);
  return account_;
}

std::optional<std::string> Session::valid_access_token() const {
  const std::uint64_t now = clock_->mono_ms();
  std::lock_guard lock(token_mutex_);
  if (!access_token_) return std::nullopt;
  const std::uint64_t margin_end = now > std::numeric_limits<std::uint64_t>::max() - kValidityMarginMs
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : now + kValidityMarginMs;
  if (margin_end >= expiry_ms_) return std::nullopt;
  return access_token_;
}

std::optional<std::string> Session::stored_access_token() const {
  std::lock_guard lock(token_mutex_);
  return access_token_;
}

std::optional<std::string> Session::held_refresh_token() const {
  auto credential = read_refresh_token();
  if (!credential) return std::nullopt;
  return *credential;
}

Result<std::optional<std::string>, std::string> Session::read_refresh_token() const {
  {
    std::lock_guard lock(held_mutex_);
    if (held_refresh_) return held_refresh_;
  }
  return store_->read_or_failure(credential_entry());
}

void Session::store_signed_in(const formats::TokenResponse& answer, bool credential_stored) {
  const std::uint64_t now = clock_->mono_ms();
  const std::uint64_t lifetime = static_cast<std::uint64_t>(answer.expires_in) * 1000;
  const std::uint64_t expiry = now > std::numeric_limits<std::uint64_t>::max() - lifetime
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now + lifetime;
  {
    std::lock_guard lock(token_mutex_);
    access_token_ = answer.access_token;
    expiry_ms_ = expiry;
    account_ = account_of(answer);
  }
  std::lock_guard lock(held_mutex_);
  if (credential_stored) {
    held_refresh_.reset();
  } else {
    held_refresh_ = answer.refresh_token;
  }
}

void Session::clear(bool forget) {
  {
    std::lock_guard lock(token_mutex_);
    access_token_.reset();
    expiry_ms_ = 0;
    account_.reset();
  }
  {
    std::lock_guard lock(held_mutex_);
    held_refresh_.reset();
  }
  store_->remove(credential_entry());
  keychain_unreadable_.store(false);
  forget_.exchange(forget);
}

bool Session::forget_unreachable_sign_in() {
  if (store_->remove_others("refresh:", credential_entry()) == 0) return false;
  log::warn(
      kLog,
      "prefs.json was started again without its install id: the sign-in kept under the old one was removed");
  // Signed in under the current id all the same: the user lost nothing to be told of. A keychain
  // that cannot be read says nothing either way, so nothing is undone on its word.
  auto current = read_refresh_token();
  if (!current || *current) return false;
  auto lock = lock_refresh();
  clear(true);
  return true;
}

void Session::set_page_language(formats::Language language) {
  std::lock_guard lock(language_mutex_);
  page_language_ = language;
}

formats::Language Session::page_language() const {
  std::lock_guard lock(language_mutex_);
  return page_language_;
}

std::uint64_t Session::begin_sign_in(CancelSender cancel) {
  std::unique_lock lock(pending_mutex_);
  const std::uint64_t generation = ++generation_;
  std::optional<Pending> older =
      std::exchange(pending_, Pending{generation, std::nullopt, std::move(cancel), std::nullopt});
  lock.unlock();
  // Releasing the older sender, outside the lock, ends that sign-in as cancelled.
  older.reset();
  return generation;
}

void Session::set_pending_link(std::uint64_t generation, endpoints::Url link, std::uint16_t port) {
  std::lock_guard lock(pending_mutex_);
  if (pending_ && pending_->generation == generation) {
    pending_->link = std::move(link);
    pending_->port = port;
  }
}

std::optional<endpoints::Url> Session::pending_sign_in_link() const {
  std::lock_guard lock(pending_mutex_);
  if (!pending_) return std::nullopt;
  return pending_->link;
}

void Session::end_sign_in(std::uint64_t generation) {
  std::optional<Pending> ended;
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_ && pending_->generation == generation) {
      ended = std::move(pending_);
      pending_.reset();
    }
  }
}

void Session::cancel_sign_in() {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(pending_mutex_);
    taken = std::move(pending_);
    pending_.reset();
  }
  if (taken && taken->cancel) taken->cancel->send();
}

Result<void, ApiError> Session::refresh_tokens(const std::optional<std::string>& stale) {
  // Keeps the session alive for the whole refresh even when its last other owner lets go.
  auto self = weak_from_this().lock();
  if (!self) return unexpected(not_signed_in());
  try {
    std::lock_guard lock(refresh_lock_);
    return refresh_locked(stale);
  } catch (...) {
    return unexpected(
        ApiError{"the token refresh did not finish", api::ApiErrorCode::internal, std::nullopt, 0});
  }
}

Result<void, ApiError> Session::refresh_locked(const std::optional<std::string>& stale) {
  if (!stale) {
    if (valid_access_token()) return {};
  } else if (auto stored = stored_access_token(); stored && *stored != *stale) {
    return {};
  }
  auto read = read_refresh_token();
  keychain_unreadable_.store(!read.has_value());
  // Out of reach for now, not gone: callers retry as after a network failure.
  if (!read) return unexpected(keychain_unreadable());
  auto credential = std::move(*read);
  if (!credential) return unexpected(not_signed_in());

  formats::TokenRefreshRequest request;
  request.refresh_token = std::move(*credential);
  request.install_id = config_.install_id;
  auto answer = api_->refresh_token(request);
  if (!answer) {
    if (ends_sign_in(answer.error())) {
      clear(true);
      log::warn(kLog, "the server ended this sign-in ({})", answer.error().code_text());
    }
    return unexpected(answer.error());
  }
  auto written = store_->write(credential_entry(), answer->refresh_token);
  if (!written) {
    log::error(kLog, "the keychain did not take the new refresh token: {}", written.error());
    // The stored credential is outdated now; the next start must not present it.
    store_->remove(credential_entry());
  }
  store_signed_in(*answer, written.has_value());
  return {};
}

Result<std::string, ApiError> Session::access_token() {
  if (auto token = valid_access_token()) return *token;
  TRY(refresh_tokens(std::nullopt));
  if (auto token = stored_access_token()) return *token;
  return unexpected(not_signed_in());
}

Result<std::string, ApiError> Session::access_token_for(const std::string& user_id) {
  {
    std::lock_guard lock(token_mutex_);
    if (!account_ || account_->user_id != user_id) return unexpected(other_account());
  }
  TRY(access_token());
  std::lock_guard lock(token_mutex_);
  if (!account_ || account_->user_id != user_id || !access_token_) return unexpected(other_account());
  return *access_token_;
}

Result<void, ApiError> Session::refresh_access_token(const std::string& stale) {
  return refresh_tokens(std::optional<std::string>(stale));
}

void revoke_grant(Session& session) {
  bool has_grant = session.stored_access_token().has_value();
  if (!has_grant) has_grant = session.held_refresh_token().has_value();
  if (has_grant) {
    // The revoke runs on its own thread so that a slow server cannot hold the sign-out longer
    // than the limit; the thread keeps the API alive until its answer arrives.
    Reply<bool> done;
    auto api = session.shared_api();
    std::thread([api, done] {
      try {
        (void)api->revoke();
      } catch (...) {
      }
      done.set(true);
    }).detach();
    (void)done.wait_for(session.revoke_limit());
  }
}

void sign_out(Session& session) {
  revoke_grant(session);
  auto lock = session.lock_refresh();
  session.clear(false);
}

void resume_sign_in(Session& session, const ResumeHooks& hooks) {
  auto call = [](const auto& hook, auto&&... args) {
    if (hook) hook(std::forward<decltype(args)>(args)...);
  };
  ResumeBackOff back_off;
  bool unlock_asked = false;
  for (;;) {
    ResumeResult result = ResumeResult::not_signed_in;
    std::optional<ApiError> failure;
    auto credential = session.read_refresh_token();
    if (!credential) {
      result = ResumeResult::unreadable;
    } else if (*credential) {
      auto refreshed = session.refresh_tokens(std::nullopt);
      if (!refreshed) {
        result = refreshed.error().code.text() == kKeychainUnreadable ? ResumeResult::unreadable
                                                                      : ResumeResult::failed;
        failure = refreshed.error();
      } else if (session.current()) {
        result = ResumeResult::resumed;
      }
    }

    bool retry = false;
    switch (result) {
      case ResumeResult::not_signed_in:
        log::info(kAppLog, "not signed in");
        call(hooks.forget_remembered_account);
        break;
      case ResumeResult::resumed:
        log::info(kAppLog, "resumed the sign-in");
        call(hooks.set_sign_in_status, std::optional<std::string>());
        call(hooks.open_first_run_if_pending);
        break;
      case ResumeResult::unreadable:
        // The keychain said why (its Warn). The remembered account stays, so calls are still
        // recorded for it and wait in the queue until the sign-in can be read again.
        call(hooks.set_sign_in_status, std::optional<std::string>(kKeychainUnreadable));
        if (!std::exchange(unlock_asked, true)) call(hooks.ask_to_unlock);
        retry = true;
        break;
      case ResumeResult::failed: {
        log::warn(kAppLog, "could not resume the sign-in: {}", failure->code_text());
        using K = api::ApiErrorKind;
        switch (failure->code.kind()) {
          case K::unauthenticated:
          case K::invalid_grant:
          case K::device_revoked:
            call(hooks.forget_remembered_account);
            call(hooks.set_sign_in_status, std::optional<std::string>());
            break;
          case K::workspace_inactive:
            call(hooks.set_sign_in_status, std::optional<std::string>("workspace_inactive"));
            retry = true;
            break;
          case K::app_outdated:
            call(hooks.set_sign_in_status, std::optional<std::string>("app_outdated"));
            break;
          default:
            call(hooks.set_sign_in_status, std::optional<std::string>());
            retry = true;
            break;
        }
        break;
      }
    }
    call(hooks.wake_queue);
    call(hooks.changed);
    if (!retry) return;
    if (!hooks.sleep || !hooks.sleep(back_off.next())) return;
  }
}

}  // namespace velmor::auth::session

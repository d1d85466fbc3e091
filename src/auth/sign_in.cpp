#include "auth/sign_in.h"

#include <thread>

#include "util/log.h"
#include "util/sync.h"

namespace velmor::auth::sign_in {
namespace {

using loopback::SignInFailure;
using loopback::SignInOutcome;
constexpr log::Target kLog{"velmor_desktop_lib::auth::session"};

formats::Language language_of(std::string_view locale) {
  if (locale.size() >= 2 && (locale[0] == 'a' || locale[0] == 'A') && (locale[1] == 'r' || locale[1] == 'R'))
    return formats::Language::ar;
  return formats::Language::en;
}

struct EndGuard {
  session::Session& session;
  std::uint64_t generation;
  ~EndGuard() { session.end_sign_in(generation); }
};

}  // namespace

Result<session::SignedInAccount, SignInFailure> run(session::Session& session, std::string_view locale,
                                                    const Steps& steps) {
  session.set_page_language(language_of(locale));
  auto channel = session::cancel_channel();
  const std::uint64_t generation = session.begin_sign_in(std::move(channel.sender));
  EndGuard guard{session, generation};

  // The health check runs on its own thread so that a cancel ends the wait at once.
  Reply<bool> health;
  std::thread([check = steps.healthy, health] { health.set(check ? check() : true); }).detach();
  std::optional<bool> healthy;
  while (!(healthy = health.wait_for(std::chrono::milliseconds(20)))) {
    if (channel.receiver.fired()) return unexpected(SignInFailure{SignInOutcome::cancelled, {}});
  }
  if (channel.receiver.fired()) return unexpected(SignInFailure{SignInOutcome::cancelled, {}});
  if (!*healthy) return unexpected(SignInFailure{SignInOutcome::unreachable, {}});
  // Without the socket table nobody's connections could be told apart: no listener at all.
  if (!steps.owners) return unexpected(SignInFailure{SignInOutcome::listener, "no socket table to check callers"});

  auto values = loopback::make_sign_in_values();
  auto listener = loopback::bind_listener();
  if (!listener) return unexpected(SignInFailure{SignInOutcome::listener, listener.error()});
  const std::uint16_t port = listener->port;
  const std::string redirect = loopback::redirect_uri(port);
  auto link = loopback::sign_in_link(steps.server, values.state, values.code_challenge, redirect,
                                     session.device().name, session.device().platform);
  session.set_pending_link(generation, link, port);
  if (steps.open_browser) steps.open_browser(link);
  if (steps.notice) steps.notice(false);

  auto code = TRY(loopback::serve(std::move(*listener), values.state, session.page_language(), steps.notice,
                                  channel.receiver, steps.wait, *steps.owners, steps.limits));
  session.end_sign_in(generation);

  formats::TokenCodeRequest request;
  request.code = std::move(code);
  request.code_verifier = values.code_verifier;
  request.redirect_uri = redirect;
  request.device =
      formats::DeviceInfo{session.device().name, session.device().platform, session.device().os_version,
                          session.device().app_version, session.install_id()};
  // The account signed in now stays until the new one is certain: an exchange that fails (a flaky
  // network while switching accounts) leaves the user signed in as before.
  auto answer = session.api().exchange_code(request);
  if (!answer) {
    const bool network = answer.error().code == api::ApiErrorCode::network;
    return unexpected(SignInFailure{network ? SignInOutcome::finish_unreachable : SignInOutcome::failed,
                                    answer.error().text()});
  }

  // The earlier grant is revoked while its own tokens are still the session's.
  session::revoke_grant(session);
  Result<void, std::string> written;
  {
    auto lock = session.lock_refresh();
    session.clear(false);
    written = session.store().write(session.credential_entry(), answer->refresh_token);
    session.store_signed_in(*answer, written.has_value());
    session.set_forget_flag(false);
  }
  if (!written) {
    log::error(kLog, "the keychain did not take the refresh token: {}", written.error());
    session::sign_out(session);
    return unexpected(
        SignInFailure{SignInOutcome::failed, "the system keychain did not take the sign-in", true});
  }
  auto account = session::account_of(*answer);
  session.set_page_language(account.language);
  log::info(kLog, "signed in");
  return account;
}

}  // namespace velmor::auth::sign_in

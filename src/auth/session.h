#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "api/device_api.h"
#include "api/error.h"
#include "api/token_source.h"
#include "auth/keychain.h"
#include "endpoints/url.h"
#include "formats/device_api.h"
#include "util/clock.h"
#include "util/result.h"

// Who is signed in: the account, the short-lived access token and the refresh credential in the
// user's keychain, the running browser sign-in, and the resume of the sign-in at start.
namespace velmor::auth::session {

using api::ApiError;

struct SignedInAccount {
  std::string user_id;
  std::string name;
  std::string email;
  std::string workspace_id;
  std::string workspace_name;
  std::string role;  // "owner", "admin" or "member"
  std::string device_id;
  formats::Language language = formats::Language::en;
  friend bool operator==(const SignedInAccount&, const SignedInAccount&) = default;
};

SignedInAccount account_of(const formats::TokenResponse& answer);

// This computer as the sign-in describes it.
struct DeviceDescription {
  std::string name = "This computer";
  std::string os_version = "unknown";
  std::string app_version;
  formats::Platform platform = formats::Platform::windows;
};

// The one-shot cancel of a running sign-in: a send, or the sender's end, fires it.
class CancelReceiver {
 public:
  bool fired() const;
  // True when fired within the time.
  bool wait_for(std::chrono::milliseconds timeout) const;

  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool fired = false;
    void fire();
  };
  explicit CancelReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelReceiver::State> state) : state_(std::move(state)) {}
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender();
  void send();

 private:
  std::shared_ptr<CancelReceiver::State> state_;
};

struct CancelChannel {
  CancelSender sender;
  CancelReceiver receiver;
};
CancelChannel cancel_channel();

inline ApiError not_signed_in() {
  return ApiError{"not signed in", api::ApiErrorCode::unauthenticated, std::nullopt, 401};
}
inline ApiError other_account() { return api::local_error("other_account", "another account is signed in"); }
// The refresh credential could not be read (a locked or absent keychain): the sign-in is still
// there, only out of reach until the keychain can be read again.
inline constexpr const char* kKeychainUnreadable = "keychain_unreadable";
inline ApiError keychain_unreadable() {
  return api::local_error(kKeychainUnreadable, "the keychain could not be read");
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Config {
    std::string install_id;
    DeviceDescription device;
    // How long sign-out waits for the server to revoke the device's tokens.
    std::chrono::milliseconds revoke_limit{10'000};
  };
  // The API is built from the session's own token source, so that its requests carry this
  // session's tokens; the session owns that source and the API only borrows it.
  using MakeApi = std::function<std::shared_ptr<api::DeviceApi>(std::weak_ptr<api::AccessTokenSource>)>;
  static std::shared_ptr<Session> create(Config config, std::shared_ptr<keychain::SecretStore> store,
                                         std::shared_ptr<const Clock> clock, const MakeApi& make_api);

  // What the device API client asks for bearer tokens.
  std::shared_ptr<api::AccessTokenSource> token_source() const { return token_source_; }
  const std::string& install_id() const { return config_.install_id; }
  const DeviceDescription& device() const { return config_.device; }
  // The credential entry: "refresh:" followed by the install id.
  std::string credential_entry() const { return "refresh:" + config_.install_id; }
  api::DeviceApi& api() const { return *api_; }
  const std::shared_ptr<api::DeviceApi>& shared_api() const { return api_; }
  std::chrono::milliseconds revoke_limit() const { return config_.revoke_limit; }
  keychain::SecretStore& store() const { return *store_; }

  std::optional<SignedInAccount> current() const;
  // The access token while it has more than a minute left.
  std::optional<std::string> valid_access_token() const;
  std::optional<std::string> stored_access_token() const;
  // The credential held in memory when the keychain refused it, else the keychain's entry.
  std::optional<std::string> held_refresh_token() const;
  // The same, with a keychain that could not be read kept apart from one without the entry.
  Result<std::optional<std::string>, std::string> read_refresh_token() const;
  void store_signed_in(const formats::TokenResponse& answer, bool credential_stored);
  void clear(bool forget);
  // prefs.json was started again with a new install id: a sign-in kept under an older id is out of
  // reach for good. Removes those entries and, when there were any, signs out as the server's end
  // of a sign-in does, so the user is told. Answers whether it did.
  bool forget_unreachable_sign_in();
  bool forget_flag() const { return forget_.load(); }
  // The last refresh could not read the refresh credential: the keychain is locked or gone, and
  // nothing that needs a new access token goes out until it can be read again.
  bool keychain_unreadable_now() const { return keychain_unreadable_.load(); }
  void set_forget_flag(bool forget) { forget_.exchange(forget); }

  void set_page_language(formats::Language language);
  formats::Language page_language() const;

  std::uint64_t begin_sign_in(CancelSender cancel);
  void set_pending_link(std::uint64_t generation, endpoints::Url link, std::uint16_t port);
  std::optional<endpoints::Url> pending_sign_in_link() const;
  void end_sign_in(std::uint64_t generation);
  void cancel_sign_in();

  // Blocking; at most one refresh request is in flight, and callers that waited behind a
  // successful refresh finish without another request.
  Result<void, ApiError> refresh_tokens(const std::optional<std::string>& stale);
  Result<std::string, ApiError> access_token();
  Result<std::string, ApiError> access_token_for(const std::string& user_id);
  Result<void, ApiError> refresh_access_token(const std::string& stale);

  // Held for a refresh, for the clearing at sign-out and while a sign-in stores its tokens.
  std::unique_lock<std::mutex> lock_refresh() { return std::unique_lock(refresh_lock_); }

  Session(Config config, std::shared_ptr<keychain::SecretStore> store, std::shared_ptr<const Clock> clock);

 private:
  Result<void, ApiError> refresh_locked(const std::optional<std::string>& stale);

  const Config config_;
  std::shared_ptr<keychain::SecretStore> store_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<api::DeviceApi> api_;
  std::shared_ptr<api::AccessTokenSource> token_source_;

  mutable std::mutex token_mutex_;  // A
  std::optional<std::string> access_token_;
  std::uint64_t expiry_ms_ = 0;
  std::optional<SignedInAccount> account_;

  mutable std::mutex held_mutex_;  // B
  std::optional<std::string> held_refresh_;

  std::mutex refresh_lock_;

  struct Pending {
    std::uint64_t generation = 0;
    std::optional<endpoints::Url> link;
    std::optional<CancelSender> cancel;
    std::optional<std::uint16_t> port;
  };
  mutable std::mutex pending_mutex_;  // C
  std::optional<Pending> pending_;
  std::uint64_t generation_ = 0;

  mutable std::mutex language_mutex_;  // D
  formats::Language page_language_ = formats::Language::en;

  std::atomic<bool> forget_{false};
  std::atomic<bool> keychain_unreadable_{false};
};

// Revokes the device's tokens (bounded in time, its result ignored), then clears the sign-in.
void sign_out(Session& session);
// The revoke of sign_out alone: asks the server to end the current grant, if there is one.
void revoke_grant(Session& session);

// ---- resuming the stored sign-in at start ----------------------------------------------------

// unreadable: the keychain could not be read, so whether there is a sign-in is not known yet.
enum class ResumeResult { not_signed_in, resumed, failed, unreadable };

// The waits between attempts: 5 s, doubling up to 300 s.
struct ResumeBackOff {
  std::chrono::milliseconds delay{5'000};
  std::chrono::milliseconds next() {
    const auto now = delay;
    delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::milliseconds(300'000));
    return now;
  }
};

// What the resume tells the rest of the program. Each hook may be empty.
struct ResumeHooks {
  std::function<void()> forget_remembered_account;
  // The runtime's sign-in status: none, or an attention code ("workspace_inactive", "app_outdated",
  // "keychain_unreadable").
  std::function<void(std::optional<std::string>)> set_sign_in_status;
  std::function<void()> open_first_run_if_pending;
  std::function<void()> wake_queue;
  std::function<void()> changed;
  // Waits between attempts; false ends the resume (the program is stopping). A keychain that
  // changes meanwhile should end the wait early.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // The keychain could not be read: asked once, to show the desktop's unlock prompt.
  std::function<void()> ask_to_unlock;
};

// Runs until the sign-in is resumed, known to be gone, or sleep answers false.
void resume_sign_in(Session& session, const ResumeHooks& hooks);

}  // namespace velmor::auth::session

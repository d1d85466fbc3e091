#pragma once
// The scenario's login keyring as its user would lock and unlock it, over the session bus the
// harness set: the Secret Service's own Lock, and gnome-keyring's unlock with the password (what its
// unlock prompt does once the password is typed).
#include <optional>
#include <string>

namespace velmor::e2e {

// Empty on success, else why not.
std::string lock_keyring();
std::string unlock_keyring(const std::string& password);
// Whether the login keyring is locked now; nothing when the Secret Service does not answer.
std::optional<bool> keyring_locked();

}  // namespace velmor::e2e

#pragma once
#include <filesystem>
#include <memory>

#include "app/ports.h"
#include "app/setup.h"
#include "util/clock.h"

// The shell's ports over the real parts: prefs.json, the sign-in session, the remembered
// account and the recording controller.
namespace velmor::app {

std::shared_ptr<PrefsPort> file_prefs(std::filesystem::path prefs_file, std::shared_ptr<const Clock> clock);
std::shared_ptr<SessionPort> session_port(SessionPtr session);
std::shared_ptr<AccountPort> account_port(AccountsPtr accounts);
std::shared_ptr<ControllerPort> controller_port(HandlePtr handle);

}  // namespace velmor::app

#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/result.h"

// Services of the desktop shell: opening web addresses in the user's browser, the system's
// message box, and the single running instance of the program.
namespace velmor::platform {

class Shell {
 public:
  virtual ~Shell() = default;
  // Opens an http or https address in the user's browser, handing it over as one argument
  // (never through a shell string); any other scheme is refused.
  virtual Result<void, std::string> open_url(const std::string& url) = 0;
  // An error message box; blocks until the user closes it. Without a display the texts go to
  // standard error.
  virtual void show_error(const std::string& title, const std::string& body, bool right_to_left) = 0;
};

std::unique_ptr<Shell> make_system_shell();

// Starts a downloaded installer: the program and its arguments as one vector, never a shell
// string. Answers once the system has taken the program or refused it with its own text.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual Result<void, std::string> start(const std::vector<std::string>& argv) = 0;
};

std::unique_ptr<InstallerLauncher> make_installer_launcher();

// A second start, as the running instance receives it.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

// Held by the running instance for its whole life; its socket answers later starts.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Starts delivering second starts, on a thread of the lock's own; those that came earlier
  // are delivered first.
  virtual void listen(std::function<void(SecondStart)> on_second_start) = 0;
};

struct InstanceClaim {
  // Set when this process is the running instance; empty when the start was handed over.
  std::unique_ptr<InstanceLock> lock;
};

// Becomes the one running instance for `app_id`, or hands `start` to the one that runs. The
// socket lives in a 0700 folder in $XDG_RUNTIME_DIR, else in `private_folder` (made 0700 with its
// missing parents), which must lie in a folder of this user's own; both sides check that the peer
// runs as the same user. A second start ends within a few seconds whatever the running one does.
Result<InstanceClaim, std::string> claim_single_instance(const std::string& app_id,
                                                         const std::filesystem::path& private_folder,
                                                         const SecondStart& start);

// The same with an explicit folder, for tests; `clock` decides when a hand-over gives up.
Result<InstanceClaim, std::string> claim_single_instance_in(const std::string& folder,
                                                            const SecondStart& start,
                                                            const Clock& clock = SystemClock());

// Why the data folder could not be locked: another process holds the lock, or the lock file
// cannot be had at all (the system's words in `detail`).
struct DataFolderLockError {
  enum class Kind : std::uint8_t { held, unavailable } kind;
  std::string detail;
};

// The one program that works in a data folder holds this for its whole run, whatever happens to
// the runtime folder and its socket. It is a kernel lock on "instance.lock" inside the folder
// (made 0600, never through a link), so it goes with the process however the process ends. The
// folder's missing parents are created 0700.
Result<UniqueFd, DataFolderLockError> lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace velmor::platform

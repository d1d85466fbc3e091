#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "formats/snapshot.h"
#include "platform/webview.h"
#include "platform/window_ops.h"
#include "util/clock.h"
#include "util/thread_pool.h"

// The floating recording badge: when it shows, where it goes, how it follows the height of its
// content, and how a place the user drags it to is remembered in prefs.json.
namespace velmor::badge {

inline constexpr std::string_view kLabel = "badge";
inline constexpr double kWidth = 184;  // logical pixels
inline constexpr double kMinHeight = 40;
inline constexpr double kMaxHeight = 220;
// Moves that follow one of the program's own moves this closely are its own.
inline constexpr std::uint64_t kOwnMoveMs = 400;
// A burst of drags within this span writes one place, the last.
inline constexpr std::chrono::milliseconds kSaveDelay{600};

// Independent atomics shared by the placement, the fit, the move handler and the saves; no lock
// is held across a window operation.
struct BadgeState {
  std::atomic<bool> shown{false};
  // Monotonic milliseconds of the program's own last move or resize: a wall clock stepped back
  // would otherwise swallow the user's drags for as long as the step.
  std::atomic<std::uint64_t> placed_at_ms{0};
  std::atomic<std::int32_t> x{0};  // the remembered top-left corner, physical pixels
  std::atomic<std::int32_t> y{0};
  std::atomic<std::uint64_t> move_generation{0};
  // The badge stands at the program's default place, not at one the user chose. Its height is
  // only known once the page has measured it, after the badge was placed: a fit keeps such a
  // badge 12 logical pixels above the bottom instead of growing it towards the edge.
  std::atomic<bool> at_default{false};
};

// The badge's process-wide state and what it works with. Set-up may put one into the state store
// with the program's clock and blocking pool; otherwise the first use puts one with the system
// clock and a pool of its own.
class Badge {
 public:
  using Blocking = std::function<bool(std::function<void()>)>;
  explicit Badge(std::shared_ptr<const Clock> clock = SystemClock::shared(), Blocking blocking = {});
  ~Badge();
  Badge(const Badge&) = delete;
  Badge& operator=(const Badge&) = delete;

  BadgeState state;
  const Clock& clock() const { return *clock_; }
  std::shared_ptr<const Clock> shared_clock() const { return clock_; }
  // Runs file work off the event loop; false when it will not run.
  bool run_blocking(std::function<void()> job);

  void set_prefs_file(std::filesystem::path file);
  std::optional<std::filesystem::path> prefs_file() const;

 private:
  std::shared_ptr<const Clock> clock_;
  Blocking blocking_;
  std::unique_ptr<ThreadPool> own_pool_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> prefs_file_;
};

// The Badge of this application handle.
std::shared_ptr<Badge> badge_of(platform::Desktop& desktop);

// Placement rules, as pure functions.

// A saved corner still counts when one work area holds the middle half of the badge's width and
// the upper half of its height.
bool saved_place_fits(std::int32_t px, std::int32_t py, const platform::PhysicalSize& size,
                      std::span<const platform::MonitorInfo> monitors);
// Bottom-right of the primary work area, 12 logical pixels in from both edges.
platform::Point default_place(const platform::MonitorInfo& primary, const platform::PhysicalSize& size);
// The saved corner when it fits, else the default place.
platform::Point choose_place(std::optional<std::array<std::int32_t, 2>> saved,
                             const platform::PhysicalSize& size,
                             std::span<const platform::MonitorInfo> monitors,
                             const platform::MonitorInfo& primary);
// The logical height the window is set to (not a number: the least).
double fit_height(double wanted);
// The top that keeps a window of height h inside the work area's bottom, starting from the
// remembered top.
std::int32_t fit_top(std::int32_t remembered_top, int h, const platform::PhysicalRect& work_area);
// The monitor holding most of the window; none when it overlaps no work area.
std::optional<platform::MonitorInfo> monitor_of(const platform::PhysicalRect& window,
                                                std::span<const platform::MonitorInfo> monitors);
bool is_own_move(std::uint64_t now_ms, std::uint64_t placed_at_ms);

// Runs after every snapshot sent, with its status, on the pool for blocking work.
void place(platform::Desktop& desktop, const formats::StatusView& status);
// The `fit_badge` command: the content height the front end measured, logical pixels.
void fit(platform::Desktop& desktop, double height);
// Set-up's step: the move handler on the "badge" window, beside any other handler, with the
// path of prefs.json. Nothing without such a window.
void install_window_handler(platform::Desktop& desktop);
void install_window_handler(platform::Desktop& desktop, std::filesystem::path prefs_file);
// The badge window's event handler: a move the user made is remembered and saved.
void on_moved(platform::Desktop& desktop, const std::filesystem::path& prefs_file,
              platform::WindowEvent event);
// Waits 600 ms, then writes the place unless a later move took over.
void save_place(platform::Desktop& desktop, std::filesystem::path prefs_file, std::uint64_t generation,
                std::int32_t x, std::int32_t y);

}  // namespace velmor::badge

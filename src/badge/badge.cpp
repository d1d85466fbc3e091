#include "badge/badge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "paths/paths.h"
#include "settings/prefs.h"
#include "util/log.h"

namespace velmor::badge {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::badge"};

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int64_t overlap(const platform::PhysicalRect& a, const platform::PhysicalRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return 0;
  return (right - left) * (bottom - top);
}

void move_as_own(platform::Desktop& desktop, Badge& badge, std::int32_t x, std::int32_t y) {
  badge.state.placed_at_ms.store(badge.clock().mono_ms());
  (void)desktop.move_window(kLabel, x, y);
}

}  // namespace

Badge::Badge(std::shared_ptr<const Clock> clock, Blocking blocking)
    : clock_(std::move(clock)), blocking_(std::move(blocking)) {
  if (!blocking_) {
    own_pool_ = std::make_unique<ThreadPool>("badge-save", 1);
    blocking_ = [pool = own_pool_.get()](std::function<void()> job) { return pool->submit(std::move(job)); };
  }
}

Badge::~Badge() {
  if (own_pool_) own_pool_->shutdown();
}

bool Badge::run_blocking(std::function<void()> job) { return blocking_(std::move(job)); }

void Badge::set_prefs_file(std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  prefs_file_ = std::move(file);
}

std::optional<std::filesystem::path> Badge::prefs_file() const {
  std::lock_guard lock(mutex_);
  return prefs_file_;
}

std::shared_ptr<Badge> badge_of(platform::Desktop& desktop) {
  if (auto found = desktop.state().get<Badge>()) return found;
  // Two first uses at once: one put wins and both read it back.
  (void)desktop.state().put(std::make_shared<Badge>());
  return desktop.state().get<Badge>();
}

bool saved_place_fits(std::int32_t px, std::int32_t py, const platform::PhysicalSize& size,
                      std::span<const platform::MonitorInfo> monitors) {
  // Widened to 64 bits: a corner near the ends of the 32-bit range cannot wrap into a screen.
  const std::int64_t quarter = size.width / 4;
  const std::int64_t half = size.height / 2;
  for (const auto& monitor : monitors) {
    const auto& w = monitor.work_area;
    if (px + quarter >= w.x && px + 3 * quarter <= std::int64_t{w.x} + w.width && py >= w.y &&
        py + half <= std::int64_t{w.y} + w.height) {
      return true;
    }
  }
  return false;
}

platform::Point default_place(const platform::MonitorInfo& primary, const platform::PhysicalSize& size) {
  return platform::corner_position(primary.work_area, size, platform::corner_margin(primary.scale_factor));
}

platform::Point choose_place(std::optional<std::array<std::int32_t, 2>> saved,
                             const platform::PhysicalSize& size,
                             std::span<const platform::MonitorInfo> monitors,
                             const platform::MonitorInfo& primary) {
  if (saved && saved_place_fits((*saved)[0], (*saved)[1], size, monitors)) return {(*saved)[0], (*saved)[1]};
  return default_place(primary, size);
}

double fit_height(double wanted) {
  if (std::isnan(wanted)) return kMinHeight;
  return std::clamp(wanted, kMinHeight, kMaxHeight);
}

std::int32_t fit_top(std::int32_t remembered_top, int h, const platform::PhysicalRect& work) {
  const std::int64_t bottom = std::int64_t{work.y} + work.height;
  if (std::int64_t{remembered_top} + h <= bottom) return remembered_top;
  return clamp32(std::max<std::int64_t>(bottom - h, work.y));
}

std::optional<platform::MonitorInfo> monitor_of(const platform::PhysicalRect& window,
                                                std::span<const platform::MonitorInfo> monitors) {
  std::optional<platform::MonitorInfo> best;
  std::int64_t best_area = 0;
  for (const auto& monitor : monitors) {
    const auto area = overlap(window, monitor.work_area);
    if (area > best_area) {
      best_area = area;
      best = monitor;
    }
  }
  return best;
}

bool is_own_move(std::uint64_t now_ms, std::uint64_t placed_at_ms) {
  const std::uint64_t since = now_ms > placed_at_ms ? now_ms - placed_at_ms : 0;
  return since < kOwnMoveMs;
}

void place(platform::Desktop& desktop, const formats::StatusView& status) {
  auto badge = badge_of(desktop);
  auto& state = badge->state;
  const auto* recording = std::get_if<formats::status::Recording>(&status);
  const bool wanted = recording && recording->badge_visible;
  if (wanted && !state.shown.load()) {
    if (!desktop.has_window(kLabel)) {
      platform::show_window(desktop, kLabel);  // logs the missing window
      state.shown.store(true);
      return;
    }
    auto primary = desktop.primary_monitor();
    auto monitors = desktop.monitors();
    auto size = desktop.outer_size(kLabel);
    if (!primary || !*primary || !monitors || !size) {
      log::debug(kLog, "the badge could not be placed: no screen information");
      platform::show_window(desktop, kLabel);
      state.shown.store(true);
      return;
    }
    std::optional<std::array<std::int32_t, 2>> saved;
    if (auto file = badge->prefs_file()) {
      if (auto prefs = settings::prefs::load_or_default(*file, badge->clock())) saved = prefs->badge_position;
    }
    const auto at = choose_place(saved, *size, *monitors, **primary);
    const auto x = clamp32(at.x);
    const auto y = clamp32(at.y);
    state.at_default.store(!saved || at != platform::Point{(*saved)[0], (*saved)[1]});
    move_as_own(desktop, *badge, x, y);
    state.x.store(x);
    state.y.store(y);
    platform::show_window(desktop, kLabel);
    state.shown.store(true);
    return;
  }
  if (!wanted && state.shown.load()) {
    platform::hide_window(desktop, kLabel);
    state.shown.store(false);
    // The next badge starts small.
    fit(desktop, kMinHeight);
  }
}

void fit(platform::Desktop& desktop, double height) {
  if (!desktop.has_window(kLabel)) return;
  if (!desktop.set_size(kLabel, kWidth, fit_height(height))) return;
  auto badge = badge_of(desktop);
  auto rect = desktop.outer_rect(kLabel);
  auto monitors = desktop.monitors();
  if (!rect || !*rect || !monitors) return;
  auto monitor = monitor_of(**rect, *monitors);
  if (!monitor) return;
  // The window manager answers a resize later: the size read back may still be the old one, so
  // the place follows the size just asked for.
  const auto size = platform::physical_size(kWidth, fit_height(height), monitor->scale_factor);
  // The remembered corner stays: a badge pushed up to fit goes back down when it shrinks.
  auto top = fit_top(badge->state.y.load(), size.height, monitor->work_area);
  if (badge->state.shown.load() && badge->state.at_default.load()) top = default_place(*monitor, size).y;
  move_as_own(desktop, *badge, badge->state.x.load(), top);
}

void install_window_handler(platform::Desktop& desktop) {
  if (!desktop.has_window(kLabel)) return;
  auto paths = paths::resolve();
  if (!paths) {
    log::warn(kLog, "the badge's place cannot be remembered: {}", paths.error());
    return;
  }
  install_window_handler(desktop, paths->prefs_file);
}

void install_window_handler(platform::Desktop& desktop, std::filesystem::path prefs_file) {
  if (!desktop.has_window(kLabel)) return;
  badge_of(desktop)->set_prefs_file(prefs_file);
  desktop.add_window_handler(
      kLabel, [&desktop, prefs_file](platform::WindowEvent event) { on_moved(desktop, prefs_file, event); });
}

void on_moved(platform::Desktop& desktop, const std::filesystem::path& prefs_file,
              platform::WindowEvent event) {
  if (event != platform::WindowEvent::moved) return;
  auto badge = badge_of(desktop);
  auto& state = badge->state;
  if (is_own_move(badge->clock().mono_ms(), state.placed_at_ms.load())) return;
  state.x.store(event.x);
  state.y.store(event.y);
  state.at_default.store(false);
  const auto generation = state.move_generation.fetch_add(1) + 1;
  save_place(desktop, prefs_file, generation, event.x, event.y);
}

void save_place(platform::Desktop& desktop, std::filesystem::path prefs_file, std::uint64_t generation,
                std::int32_t x, std::int32_t y) {
  auto badge = badge_of(desktop);
  (void)desktop.run_later(kSaveDelay, [badge, prefs_file = std::move(prefs_file), generation, x, y] {
    if (badge->state.move_generation.load() != generation) return;
    // The file job holds the clock only: the badge's own pool must never hold the last reference
    // to the badge, whose end joins that pool.
    (void)badge->run_blocking([clock = badge->shared_clock(), prefs_file, x, y] {
      std::lock_guard lock(settings::prefs::PREFS_LOCK);
      auto prefs = settings::prefs::load(prefs_file, *clock);
      if (!prefs) {
        log::warn(kLog, "the badge's place could not be saved: {}", prefs.error());
        return;
      }
      prefs->badge_position = std::array<std::int32_t, 2>{x, y};
      if (auto saved = settings::prefs::save(*prefs, prefs_file); !saved) {
        log::warn(kLog, "the badge's place could not be saved: {}", saved.error());
      }
    });
  });
}

}  // namespace velmor::badge

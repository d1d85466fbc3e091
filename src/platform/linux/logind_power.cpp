#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <cerrno>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/power.h"
#include "util/log.h"
#include "util/thread.h"

// logind tells every program on the system bus, with PrepareForSleep(true), that the computer is
// about to sleep, and waits (up to its own limit) for the delay locks taken with Inhibit to be
// closed; PrepareForSleep(false) follows the wake.
namespace velmor::platform {
namespace {

constexpr log::Target kPowerLog{"velmor_desktop_lib::power::logind"};
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

std::string errno_text(int negative) { return std::strerror(-negative); }

// The delay lock is the descriptor logind handed out; closing it lets the sleep go on.
class InhibitDelay final : public SleepDelay {
 public:
  explicit InhibitDelay(int fd) : fd_(fd) {}
  ~InhibitDelay() override { release(); }
  void release() override {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0) ::close(fd);
  }

 private:
  int fd_;
};

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

class LogindNotices final : public PowerNotices {
 public:
  LogindNotices(PowerCallback on_notice, PowerFailure on_failure)
      : on_notice_(std::move(on_notice)), on_failure_(std::move(on_failure)) {
    thread_ = NamedThread("power", [this](std::stop_token stop) { run(stop); });
  }
  ~LogindNotices() override {
    thread_.stop_and_join();
    if (inhibitor_ >= 0) ::close(inhibitor_);
  }

 private:
  void run(std::stop_token stop) {
    sd_bus* raw = nullptr;
    if (int r = sd_bus_open_system(&raw); r < 0) {
      on_failure_("the system bus could not be reached: " + errno_text(r));
      return;
    }
    std::unique_ptr<sd_bus, BusDeleter> bus(raw);
    // A stuck bus must not keep the program from ending.
    sd_bus_set_method_call_timeout(bus.get(), 2'000'000);
    sd_bus_slot* slot = nullptr;
    if (int r = sd_bus_match_signal(bus.get(), &slot, kService, kPath, kManager, "PrepareForSleep",
                                    &LogindNotices::on_signal, this);
        r < 0) {
      on_failure_("the sleep notices could not be watched: " + errno_text(r));
      return;
    }
    bus_ = bus.get();
    if (auto taken = take_inhibitor(); !taken.empty()) {
      on_failure_(taken);
      sd_bus_slot_unref(slot);
      bus_ = nullptr;
      return;
    }
    while (!stop.stop_requested()) {
      const int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) {
        log::error(kPowerLog, "power: the sleep notices stopped: {}", errno_text(r));
        break;
      }
      if (r > 0) continue;
      sd_bus_wait(bus.get(), 200'000);
    }
    sd_bus_slot_unref(slot);
    bus_ = nullptr;
  }

  // Empty on success, else the error.
  std::string take_inhibitor() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kService, kPath, kManager, "Inhibit", &error, &reply, "ssss", "sleep",
                               "Velmor", "Finishing the recording's pieces", "delay");
    std::string failure;
    if (r < 0) {
      failure = error.message ? error.message : errno_text(r);
    } else {
      int fd = -1;
      r = sd_bus_message_read(reply, "h", &fd);
      if (r < 0) {
        failure = "logind answered no lock: " + errno_text(r);
      } else {
        // The descriptor belongs to the message; keep a copy of our own.
        inhibitor_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (inhibitor_ < 0) failure = std::string("the lock could not be kept: ") + std::strerror(errno);
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return failure;
  }

  static int on_signal(sd_bus_message* message, void* self, sd_bus_error*) {
    static_cast<LogindNotices*>(self)->handle(message);
    return 0;
  }

  void handle(sd_bus_message* message) {
    int going_to_sleep = 0;
    if (sd_bus_message_read(message, "b", &going_to_sleep) < 0) return;
    if (going_to_sleep) {
      std::unique_ptr<SleepDelay> delay;
      if (inhibitor_ >= 0) delay = std::make_unique<InhibitDelay>(std::exchange(inhibitor_, -1));
      on_notice_(true, std::move(delay));
      return;
    }
    on_notice_(false, nullptr);
    if (inhibitor_ < 0) {
      if (auto failure = take_inhibitor(); !failure.empty()) {
        log::warn(kPowerLog, "power: the next sleep will not wait for the pieces: {}", failure);
      }
    }
  }

  PowerCallback on_notice_;
  PowerFailure on_failure_;
  sd_bus* bus_ = nullptr;
  int inhibitor_ = -1;
  NamedThread thread_;
};

}  // namespace

std::unique_ptr<PowerNotices> logind_power_notices(PowerCallback on_notice, PowerFailure on_failure) {
  return std::make_unique<LogindNotices>(std::move(on_notice), std::move(on_failure));
}

}  // namespace velmor::platform

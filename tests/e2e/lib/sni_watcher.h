#pragma once
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>

// A stand-in StatusNotifierWatcher on a scenario's session bus: it owns the watcher's name, says a
// host is registered and remembers the item that registered, so a scenario can reach the program's
// tray item the way a panel does. Its GLib work runs on the thread that calls `wait_for`.
namespace velmor::e2e {

class SniWatcher {
 public:
  SniWatcher() = default;
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  // Connects to the bus at `address` and takes the watcher's name; false when either fails.
  bool start(const std::string& address);
  GDBusConnection* bus() const { return bus_; }
  // The service name the item gave, and the unique bus name it registered from; empty before.
  const std::string& item_service() const { return item_service_; }
  const std::string& item_sender() const { return item_sender_; }
  // How many times an item has registered with this watcher.
  int registrations() const { return registrations_; }
  // Activates the registered item as a panel's click at the screen's lower right does; false
  // before an item registered or when the call fails.
  bool activate() const;
  // Leaves the bus, and with it the watcher's name, as a panel that ends does.
  void stop();

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer);

  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  std::string item_service_;
  std::string item_sender_;
  int registrations_ = 0;
};

// Waits for `done`, running this thread's GLib work (the watcher) meanwhile.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Waits for `done` like `wait_for`, activating the watcher's item at most every `every` meanwhile
// (each opening of the popover may make the program read the server's list of meetings).
bool activating_until(SniWatcher& watcher, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout,
                      std::chrono::milliseconds every = std::chrono::seconds(5));

}  // namespace velmor::e2e

#pragma once
// Shared between the GTK parts of the framework; never included outside src/platform/linux.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/page_view.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "platform/webview.h"
#include "util/result.h"
#include "util/sync.h"

namespace velmor::platform::gtk {

// Everything a page of one window needs from the framework.
// A bridge call waiting for its answer; answered (and freed) by answer_call on the main thread.
struct PendingReply;

struct PageHost {
  virtual ~PageHost() = default;
  virtual void on_invoke(std::string_view label, PendingReply* reply, std::string kind, std::string name,
                         std::string args_json) = 0;
  virtual const AppConfig& config() const = 0;
  virtual Shell& shell() = 0;
};

// Creates the webview of one window, already wired to the asset scheme, the bridge and the
// navigation rules; the caller puts it into the window and loads its page. A view made with
// `related` (the first window's) shares that view's web content process where WebKit allows it.
// `surface`: how a shaped window's page meets the screen (page_view.h).
WebKitWebView* create_page_view(WebKitWebContext* context, PageHost& host, const std::string& label,
                                WebKitWebView* related = nullptr, PageSurface surface = PageSurface::plain);

// Loads WebKit into the program; every other function here needs it first. Once per process;
// later calls answer the first one's outcome.
Result<void, std::string> load_webkit();

// The shared web context: the app scheme served from the asset table, nothing persisted.
WebKitWebContext* create_web_context(PageHost& host);

// The address a window's page loads.
std::string page_address(const AppConfig& config, const std::string& page);

// Whether `uri` is a page of ours: under the app scheme, or under the development server's origin.
bool is_own_page(const AppConfig& config, std::string_view uri);

// An environment variable set for one step and taken away after it, for a library that reads it
// then and must not pass it on (the web content process started later does not get it); a value the
// user set stays as it is. Main thread only. Adding a name to the environment while another thread
// reads it can crash the process, so what may stay set for good is set as the program starts
// instead (platform/start_variables.h).
class BriefVariable {
 public:
  BriefVariable(const char* name, const char* value)
      : name_(name), set_(std::getenv(name) == nullptr && setenv(name, value, 0) == 0) {}
  ~BriefVariable() {
    if (set_) unsetenv(name_);
  }
  BriefVariable(const BriefVariable&) = delete;
  BriefVariable& operator=(const BriefVariable&) = delete;

 private:
  const char* name_;
  bool set_;
};

// Loads a page into its view. The first load (and the first after the web content process ended)
// starts that process, which inherits the environment as it is then.
void load_page(WebKitWebView* view, const std::string& address);

// Answers a bridge call: `ok` gives the JSON value, else the rejection's JSON value.
void answer_call(PendingReply* reply, bool ok, const std::string& json);

// Runs `body` (an async function body) in the page and calls `done` with its answer as JSON.
void run_probe(WebKitWebView* view, const std::string& body, std::function<void(std::string)> done);

std::unique_ptr<TrayHost> make_tray_host(Desktop& desktop);

// The window manager's work area (the screen less the panels' struts) of the current desktop, in
// X pixels; nothing off X11 or when no window manager publishes one.
std::optional<GdkRectangle> ewmh_work_area(GdkDisplay* display);

// Puts `lost` in place of GDK's handler of a lost X connection (which only writes to standard
// error): it is told the display's name on the main thread and must not return; when it does,
// the process ends with code 1. Nothing off X11.
void on_display_lost(void (*lost)(const char* display));

}  // namespace velmor::platform::gtk

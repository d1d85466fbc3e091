#pragma once
#include <string>
#include <string_view>
#include <vector>

// Settings that the desktop's libraries read from the environment once, when they start: GDK as
// it opens the display, WebKit as it builds its first view, and JavaScriptCore in the web content
// process that runs the pages. They
// are set once, before any thread runs (setenv beside another thread's getenv can crash the
// process), and every other program this one starts is given its environment without them, so
// the user's browser never runs with options meant for six small pages.
namespace velmor::platform {

struct StartVariable {
  const char* name;
  const char* value;
};

// What is set and why; a variable the user set keeps the user's value.
inline constexpr StartVariable kStartVariables[] = {
    // GDK would load the GL driver to choose its visuals; no window of ours draws with GL.
    {"GDK_GL", "disable"},
    // The pages draw without GL (their views never accelerate), yet WebKit's buffer sharing with
    // the web content process would have the software GL driver make a context here, with a
    // thread per core and its heap. WebKit has no setting for it.
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    // JavaScriptCore's optimising compiler (and the faster one above it) pays off for long-running
    // scripts; the pages' scripts are short, and its code and work queues cost the web content
    // process about 12 MiB while it records.
    {"JSC_useDFGJIT", "false"},
    // The pages' heap is a few MiB. The collector marked with a helper thread for every processor
    // and collected and compiled on threads of its own: each snapshot a hidden page took in
    // started and ended some, woke the process nine times a second more while the program
    // recorded, and cost it half as much again.
    {"JSC_numberOfGCMarkers", "1"},
    {"JSC_useConcurrentGC", "false"},
    {"JSC_useConcurrentJIT", "false"},
};

// Sets those the environment does not have yet. Call it before any thread starts.
void set_start_variables();

// Whether the environment entry "NAME=value" is one that set_start_variables() set.
bool is_own_start_variable(std::string_view entry);

// The names set_start_variables() set, for a launcher that takes names to leave out.
std::vector<std::string> own_start_variables();

// The environment for another program: this process's, without the variables it set for itself.
std::vector<std::string> environment_for_other_programs();

}  // namespace velmor::platform

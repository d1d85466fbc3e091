#pragma once
#include <chrono>
#include <string>

// The system's error message box. `Shell::show_error` is the door for domain code; this is the
// box itself, also usable before any shell or window exists (a start that failed).
namespace velmor::platform {

struct ErrorBox {
  std::string title;
  std::string body;
  bool right_to_left = false;  // Arabic: reading order and alignment from the right
};

// A modal error dialog with no owner window, kept above other windows and brought to the front;
// blocks until the user closes it. Without a display the title and body go to standard error.
// Call it on the main thread, or before the main loop has started.
void show_error_box(const ErrorBox& box);

// The same, closing by itself after `close_after` (tests only).
void show_error_box_for(const ErrorBox& box, std::chrono::milliseconds close_after);

}  // namespace velmor::platform

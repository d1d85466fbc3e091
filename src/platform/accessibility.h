#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

// Other programs' accessibility trees, as the desktop's accessibility service shows them. Used to
// read the meeting app's own mute button. Every object of one connection belongs to the thread
// that made the connection.
namespace velmor::platform {

enum class AccessibleRole : std::uint8_t { push_button, check_box, toggle_button, menu_item, other };

// One element of another program's tree. The cached reads answer what was read the first time and
// cost nothing after that; the current reads ask the program again.
class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  // Nothing when the property cannot be read.
  virtual std::optional<std::string> name() = 0;
  virtual std::optional<std::string> description() = 0;
  virtual Result<AccessibleRole, std::string> role() = 0;
  // Empty when they cannot be read.
  virtual std::vector<std::unique_ptr<AccessibleElement>> children() = 0;
  virtual std::optional<std::string> current_name() = 0;
  virtual std::optional<std::string> current_description() = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Connects to the desktop's accessibility service; the error names the step that failed.
  virtual Result<void, std::string> connect() = 0;
  // The showing top-level windows of the application whose process is `pid`, in the order the
  // application lists them; empty when it has none or is not on the accessibility bus.
  virtual std::vector<std::unique_ptr<AccessibleElement>> windows(std::uint32_t pid) = 0;
};

// The desktop's accessibility service over AT-SPI 2, on a connection of its own.
std::unique_ptr<Accessibility> atspi_accessibility();

}  // namespace velmor::platform

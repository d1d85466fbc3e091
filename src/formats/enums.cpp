#include "formats/enums.h"

namespace velmor::formats {

Wire wire_for_both(std::string version) { return Wire{version, version}; }

}  // namespace velmor::formats

#pragma once
#include "util/log.h"

namespace velmor::firstrun {

// What the files of this module log under, named once for all of them.
inline constexpr log::Target kLog{"velmor_desktop_lib::firstrun"};

}  // namespace velmor::firstrun

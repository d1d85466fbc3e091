#pragma once
#include "util/log.h"

namespace velmor::app {

// What the files of this module log under, named once for all of them.
inline constexpr log::Target kLog{"velmor_desktop_lib::app"};
inline constexpr log::Target kIpcLog{"velmor_desktop_lib::ipc"};

}  // namespace velmor::app

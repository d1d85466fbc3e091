#pragma once
#include "util/log.h"

namespace velmor::update {

// What the files of this module log under, named once for all of them.
inline constexpr log::Target kLog{"velmor_desktop_lib::update"};

}  // namespace velmor::update

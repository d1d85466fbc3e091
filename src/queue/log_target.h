#pragma once
#include "util/log.h"

namespace velmor::queue::worker {

// What the upload worker's files log under, named once for all of them.
inline constexpr log::Target kLog{"velmor_desktop_lib::queue::worker"};

}  // namespace velmor::queue::worker

namespace velmor::queue::db {

// What the journal's files log under.
inline constexpr log::Target kLog{"velmor_desktop_lib::queue::db"};

}  // namespace velmor::queue::db

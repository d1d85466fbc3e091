#pragma once
#include <memory>

#include "platform/webview.h"
#include "util/thread_pool.h"

namespace velmor::app {

// The commands the shell answers itself until the command surface takes over the dispatch:
// `macos_major` (0 here) and `quit` (the exit path on the pool, then the loop's end).
platform::InvokeHandler shell_commands(std::shared_ptr<ThreadPool> pool);

}  // namespace velmor::app

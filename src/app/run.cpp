#include "app/run.h"

#include <cstdio>

#include "paths/paths.h"
#include "util/log.h"

namespace velmor::app {
namespace {
constexpr log::Target kLog{"velmor_desktop_lib::app"};
}

int run(int /*argc*/, char** /*argv*/) {
  auto paths = paths::resolve();
  if (!paths) {
    std::fprintf(stderr, "velmor: %s\n", paths.error().c_str());
    return 1;
  }
  if (auto opened = log::open_file(paths->log_dir); !opened) {
    std::fprintf(stderr, "velmor: %s\n", opened.error().c_str());
  }
  log::info(kLog, "velmor {} starting", VELMOR_VERSION);
  log::close_file();
  return 0;
}

}  // namespace velmor::app

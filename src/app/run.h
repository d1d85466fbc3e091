#pragma once

namespace velmor::app {

// The whole program; answers the process's exit code.
int run(int argc, char** argv);

}  // namespace velmor::app

#include "app/run.h"
#include "platform/start_variables.h"
#include "transcribe/whisper.h"

int main(int argc, char** argv) {
  // Before any thread runs: these set the environment that the speech engine's threads, GDK,
  // WebKit and the web content process read. (The loader's pre-initialisers run too early for
  // it: the C library sets the environment back to the one the program was started with after
  // them.)
  velmor::transcribe::whisper::let_waiting_threads_sleep();
  velmor::platform::set_start_variables();
  return velmor::app::run(argc, argv);
}

#include "app/run.h"
#include "transcribe/whisper.h"

int main(int argc, char** argv) {
  // Before any thread runs: it sets the environment the speech engine's threads read.
  velmor::transcribe::whisper::let_waiting_threads_sleep();
  return velmor::app::run(argc, argv);
}

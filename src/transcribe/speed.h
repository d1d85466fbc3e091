#pragma once
// The checks a model passes once on this computer before it transcribes recordings: the model in
// use must run at least as fast as the English speed sample plays (and a found model in another
// format than whisper.cpp must also write the right words of an English and an Arabic clip); the
// English model must be as fast and write four words in five of the sample right. Each result is
// stored, and decides from then on whether the model may be used.
#include <cstdint>

#include "transcribe/mod.h"

namespace velmor::transcribe {

// What a step of the worker answers: nothing more to do now, or go on at once.
enum class WorkerStep : std::uint8_t { idle, again };

// The speed test of the model in use. Every outcome is stored, saved and shown; a test that a
// recording interrupted stays owed and runs again after the call.
void speed_test(Transcriber& transcriber);

// The one check of the English model, under `worker_busy`. Idle when the updater holds installs.
WorkerStep check_english_run(Transcriber& transcriber);

}  // namespace velmor::transcribe

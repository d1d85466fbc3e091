#pragma once
#include "util/leaf_lock.h"

namespace velmor::transcribe {

// The mutex of the Transcriber's working state. It knows whether the calling thread holds it, so
// that a debug build catches the state being held across a file, journal, network or engine call:
// every such call would stall the intake, which runs on the threads that record.
struct StateLocks;
using StateMutex = CountingMutex<StateLocks>;

// Whether the calling thread holds a StateMutex now.
bool state_lock_held();

// Stops a debug build when the calling thread holds a StateMutex; release builds do nothing.
void expect_state_unlocked();

}  // namespace velmor::transcribe

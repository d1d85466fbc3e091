#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

// Sleeping on one 32-bit word that threads of the program share, and waking a sleeper: the
// primitive under a lock-free hand-over, whose waking side must never block, lock or allocate.
namespace velmor::platform {

// Sleeps while `word` holds `expected`, for at most `limit`; returns at once when it holds another
// value. A return may come early for no reason: callers look at the word again.
void wait_on_word(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds limit);

// Wakes one thread sleeping on `word`, if any. Never blocks.
void wake_word(std::atomic<std::uint32_t>& word);

}  // namespace velmor::platform

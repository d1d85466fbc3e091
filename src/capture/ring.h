#pragma once
#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

namespace velmor::capture {

// A wait-free ring of fixed capacity for one producer thread and one consumer thread. Neither side
// ever blocks or allocates; a push that does not fit is refused whole.
template <class T>
class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity) : slots_(capacity + 1) {}

  std::size_t capacity() const { return slots_.size() - 1; }

  // Producer side: room for `count` more values.
  bool has_room(std::size_t count) const {
    const auto tail = tail_.load(std::memory_order_relaxed);
    const auto head = head_.load(std::memory_order_acquire);
    const auto used = tail >= head ? tail - head : slots_.size() - head + tail;
    return capacity() - used >= count;
  }

  // Producer side: all `count` values or none.
  bool push_all(const T* values, std::size_t count) {
    if (!has_room(count)) return false;
    auto tail = tail_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < count; ++i) {
      slots_[tail] = values[i];
      tail = tail + 1 == slots_.size() ? 0 : tail + 1;
    }
    tail_.store(tail, std::memory_order_release);
    return true;
  }

  bool push(const T& value) { return push_all(&value, 1); }

  // Consumer side: how many values can be taken.
  std::size_t available() const {
    const auto head = head_.load(std::memory_order_relaxed);
    const auto tail = tail_.load(std::memory_order_acquire);
    return tail >= head ? tail - head : slots_.size() - head + tail;
  }

  // Consumer side: takes up to `count` values into `out`; answers how many it took.
  std::size_t pop_into(T* out, std::size_t count) {
    const auto ready = available();
    if (count > ready) count = ready;
    auto head = head_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = slots_[head];
      head = head + 1 == slots_.size() ? 0 : head + 1;
    }
    head_.store(head, std::memory_order_release);
    return count;
  }

  bool pop(T& out) { return pop_into(&out, 1) == 1; }

 private:
  std::vector<T> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};  // next slot to read; written by the consumer
  alignas(64) std::atomic<std::size_t> tail_{0};  // next slot to write; written by the producer
};

}  // namespace velmor::capture

#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

namespace velmor {

namespace detail {
// Waits on a plain condition variable until `ready`, the deadline or the stop. The standard
// condition_variable_any takes stop tokens too, but it signals under a mutex of its own, which the
// woken thread then has to wait for: two wake-ups for every signal. Here the stop is a signal like
// any other, given under the waiter's mutex so that it is never lost between the check and the wait.
// The mutex is let go before the stop's callback is taken off: a stop that is running it at that
// moment waits for the mutex, and taking the callback off waits for the stop. Between the two, a
// value can be taken by another thread, so the wait goes on until what it waits for holds with the
// mutex held again, or the stop or the deadline comes.
// Call without holding `mutex`; answers with it held in `lock`.
template <class Ready>
bool wait_until(std::mutex& mutex, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline,
                Ready ready) {
  for (;;) {
    {
      // Made before the lock is taken: a stop already requested runs the callback right here.
      std::stop_callback wake(stop, [&] {
        std::lock_guard guard(mutex);
        cv.notify_all();
      });
      std::unique_lock held(mutex);
      const auto done = [&] { return stop.stop_requested() || ready(); };
      if (deadline) {
        cv.wait_until(held, *deadline, done);
      } else {
        cv.wait(held, done);
      }
    }
    lock = std::unique_lock(mutex);
    if (ready() || stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline))
      return ready();
    lock.unlock();
  }
}

template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
                    std::chrono::steady_clock::time_point::max() - now))
    return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
}
}  // namespace detail

// A wake-up with one stored permit: notify() before wait() is not lost, and many
// notify() calls before a wait() leave one permit.
class Notify {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      permit_ = true;
      // Under the notice's lock, so a waiter that has detached is never woken after it left.
      for (auto* waiter : waiters_) waiter->wake();
    }
    cv_.notify_one();
  }

  // Takes the permit without waiting; answers whether there was one.
  bool take() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
  }

  // Waits for the permit, the time-out or the stop; answers whether a permit was taken.
  template <class Rep, class Period>
  bool wait_for(std::stop_token stop, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock;
    detail::wait_until(mutex_, cv_, lock, stop, detail::deadline_after(timeout), [&] { return permit_; });
    return std::exchange(permit_, false);
  }

  bool wait(std::stop_token stop) {
    std::unique_lock<std::mutex> lock;
    detail::wait_until(mutex_, cv_, lock, stop, std::nullopt, [&] { return permit_; });
    return std::exchange(permit_, false);
  }

  // One wait on several notices (see wait_any).
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
      {
        std::lock_guard lock(mutex);
        woken = true;
      }
      cv.notify_all();
    }
  };

 private:
  template <class Rep, class Period>
  friend std::optional<std::size_t> wait_any(std::stop_token, std::chrono::duration<Rep, Period>,
                                             std::span<Notify* const>);

  // Answers whether the permit is already there.
  bool attach(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
    return permit_;
  }
  void detach(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
  std::vector<Waiter*> waiters_;
};

namespace detail {
// 0 .. count - 1 in a random order; out of line, so that the header does not carry <random>.
std::vector<std::size_t> random_order(std::size_t count);
}  // namespace detail

// Waits until one of `notices` holds its permit, the time-out or the stop, without polling.
// Takes the permit of one ready notice, picked at random when several are ready (so none is
// preferred over the others), and answers its index; nothing on time-out or stop. A time-out of
// zero only looks.
template <class Rep, class Period>
std::optional<std::size_t> wait_any(std::stop_token stop, std::chrono::duration<Rep, Period> timeout,
                                    std::span<Notify* const> notices) {
  Notify::Waiter waiter;
  bool ready = false;
  for (auto* notice : notices) ready = notice->attach(&waiter) || ready;
  if (!ready && timeout > timeout.zero()) {
    std::unique_lock<std::mutex> lock;
    detail::wait_until(waiter.mutex, waiter.cv, lock, stop, detail::deadline_after(timeout),
                       [&] { return waiter.woken; });
  }
  for (auto* notice : notices) notice->detach(&waiter);

  for (auto i : detail::random_order(notices.size())) {
    if (notices[i]->take()) return i;
  }
  return std::nullopt;
}

inline std::optional<std::size_t> take_any(std::span<Notify* const> notices) {
  return wait_any({}, std::chrono::milliseconds(0), notices);
}

// A multi-producer channel, bounded (try_send drops what finds it full) or unbounded
// (capacity 0). Closing wakes every receiver; what was sent before stays receivable.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}

  // False when the channel is full or closed; the value is dropped.
  bool try_send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (capacity_ != 0 && items_.size() >= capacity_)) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for room on a bounded channel; false when closed or stopped.
  bool send(T value, std::stop_token stop = {}) {
    {
      std::unique_lock<std::mutex> lock;
      if (capacity_ != 0) {
        detail::wait_until(mutex_, space_, lock, stop, std::nullopt,
                           [&] { return closed_ || items_.size() < capacity_; });
      } else {
        lock = std::unique_lock(mutex_);
      }
      if (closed_ || stop.stop_requested()) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Waits at most `timeout` for a value; nothing on time-out, stop or a closed, empty channel.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock;
    detail::wait_until(mutex_, cv_, lock, stop, detail::deadline_after(timeout),
                       [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock;
    detail::wait_until(mutex_, cv_, lock, stop, std::nullopt, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    space_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    auto value = std::make_optional(std::move(items_.front()));
    items_.pop_front();
    space_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable space_;
  std::deque<T> items_;
  bool closed_ = false;
};

// One answer from another thread. Copies share the same slot; the first set() wins.
template <class T>
class Reply {
 public:
  Reply() : state_(std::make_shared<State>()) {}

  // False when an answer was already given.
  bool set(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      state_->value.emplace(std::move(value));
    }
    state_->cv.notify_all();
    return true;
  }

  // The answer, or nothing when it did not come within `timeout`.
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, timeout, [&] { return state_->value.has_value(); })) return std::nullopt;
    return state_->value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmor

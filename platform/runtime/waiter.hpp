// Waiters: the one parking mechanism under every primitive of the runtime.
//
// A `Waiter` is a one-shot wake-up: it completes once, either woken (success)
// or cancelled (operation_aborted); whichever comes first wins and the other is
// a no-op. Primitives keep waiters in a `WaitList` under their own lock and
// wake them when their state changes. A woken waiter never carries a value:
// the parked coroutine resumes and takes what it waits for itself, under the
// primitive's lock. So a wait that is cancelled (an aborted task, a losing
// `select` branch) has taken nothing.
//
// The one exception is a hand-over (the async `Mutex` and `RwLock` grant the
// lock to the waiter they wake): this is safe because a waiter that was woken
// always resumes with success; cancellation after a wake changes nothing.
//
// Threading: `Waiter` is thread-safe. `WaitList` is thread-compatible: guard
// it with the primitive's lock. Waking only posts the parked coroutine to its
// own executor; it never runs user code inline, so waking under a lock is
// safe, though busy primitives wake after unlocking (`Wakes`).
// Lock order: a primitive's lock, then (inside `Waiter`) nothing further.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace platform::runtime::detail {

// The runtime of the calling thread, held weakly (empty off a runtime's
// threads). A waker on another thread holds it (`RuntimeHold`) while it posts
// the woken coroutine and lets go of its copies of the coroutine's executor:
// the coroutine may run, end, and let its runtime be dropped before the waker
// returns, and the last copy of a strand must not outlive the runtime's
// contexts.
std::weak_ptr<const void> current_runtime();

class RuntimeHold {
 public:
  explicit RuntimeHold(const std::weak_ptr<const void>& runtime) : held_(runtime.lock()) {}
  RuntimeHold(const RuntimeHold&) = delete;
  RuntimeHold& operator=(const RuntimeHold&) = delete;

 private:
  std::shared_ptr<const void> held_;
};

class Waiter {
 public:
  using Fn = std::move_only_function<void(std::error_code)>;

  explicit Waiter(Fn fn) : fn_(std::move(fn)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Completes the wait with success. False when it had already completed.
  bool wake() { return finish({}); }
  // Completes the wait with operation_aborted. False when already completed.
  bool cancel() { return finish(asio::error::operation_aborted); }
  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  bool finish(std::error_code ec) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return false;
    Fn fn = std::move(fn_);
    fn(ec);
    return true;
  }

  std::atomic<bool> done_{false};
  Fn fn_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

class Wakes;

// FIFO of waiters. Completed waiters (cancelled ones, or select waiters woken
// elsewhere) are skipped when waking and pruned as the list grows, so a list
// that is added to in a loop stays as small as its live waiters.
class WaitList {
 public:
  void add(WaiterPtr w) {
    if (list_.size() >= prune_at_) {
      std::erase_if(list_, [](const WaiterPtr& x) { return x->done(); });
      prune_at_ = std::max<std::size_t>(16, list_.size() * 2);
    }
    list_.push_back(std::move(w));
  }

  // Wakes the oldest waiter that is still waiting. False when there is none.
  bool wake_one() {
    while (!list_.empty()) {
      WaiterPtr w = std::move(list_.front());
      list_.pop_front();
      if (w->wake()) return true;
    }
    return false;
  }

  // Wakes those waiting now, not any added meanwhile. Called on every state
  // change of busy primitives (a stream's every packet), mostly with no one
  // waiting: that case costs nothing, and no list is made or freed.
  void wake_all() {
    for (std::size_t n = list_.size(); n > 0 && !list_.empty(); --n) {
      WaiterPtr w = std::move(list_.front());
      list_.pop_front();
      w->wake();
    }
  }

  // As wake_all, but the waiters are handed to `wakes`, which wakes them
  // once the caller's lock is released.
  void take_all(Wakes& wakes);

  std::size_t live_count() const {
    return static_cast<std::size_t>(
        std::count_if(list_.begin(), list_.end(), [](const WaiterPtr& w) { return !w->done(); }));
  }

  bool has_live() const {
    return std::any_of(list_.begin(), list_.end(), [](const WaiterPtr& w) { return !w->done(); });
  }

 private:
  std::deque<WaiterPtr> list_;
  std::size_t prune_at_ = 16;
};

// Waiters taken off their lists under a primitive's lock and woken once the
// lock is released: declared before the lock's guard, it wakes them as it goes.
// Woken under the lock, a task's worker could start at once and wait on that
// same lock, which its waker still holds, and the waker would pay for the
// worker's wake-up while every other user of the lock waits.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() { wake(); }

  void add(WaiterPtr w) {
    if (!first_) {
      first_ = std::move(w);
    } else {
      more_.push_back(std::move(w));
    }
  }
  void wake() {
    if (first_) std::exchange(first_, nullptr)->wake();
    for (auto& w : std::exchange(more_, {})) w->wake();
  }

 private:
  WaiterPtr first_;  // most wakes are of one waiter: no list is made for it
  std::vector<WaiterPtr> more_;
};

inline void WaitList::take_all(Wakes& wakes) {
  for (std::size_t n = list_.size(); n > 0 && !list_.empty(); --n) {
    WaiterPtr w = std::move(list_.front());
    list_.pop_front();
    if (!w->done()) wakes.add(std::move(w));
  }
}

// The outcome of a ready-check that takes: nothing yet, or a value. (Plays
// the part of std::optional<T> where T is itself optional, which some
// compilers warn about spuriously.)
template <class T>
struct Poll {
  bool ready = false;
  T value{};
  explicit operator bool() const { return ready; }
  T& operator*() { return value; }
  static Poll none() { return {}; }
  static Poll of(T v) { return Poll{true, std::move(v)}; }
};

// Parks the calling coroutine. `enlist(w)` is called once, on the calling
// thread; it registers `w` where a state change will wake it and returns true,
// or returns false when the awaited condition already holds (then the park
// ends at once). Ends normally when woken; throws asio::system_error
// (operation_aborted) when the coroutine's cancellation slot fires first.
template <class Enlist>
asio::awaitable<void> park(Enlist enlist) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&enlist](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(ex);
        auto w = std::make_shared<Waiter>(
            [h = std::move(handler), work = std::move(work), slot,
             runtime = current_runtime()](std::error_code ec) mutable {
              const RuntimeHold hold(runtime);
              auto target = work.get_executor();
              asio::post(target, [h = std::move(h), work = std::move(work), slot, ec]() mutable {
                if (slot.is_connected()) slot.clear();
                work.reset();
                std::move(h)(ec);
              });
            });
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto strong = weak.lock()) strong->cancel();
          });
        }
        if (!enlist(w)) w->wake();
      },
      asio::use_awaitable);
}

// A wake-up flag a plain (non-coroutine) thread can wait on.
class SyncFlag {
 public:
  void set() {
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Blocks the calling thread the way `park` suspends a coroutine. For use on
// threads that are not asynchronous workers (the blocking pool, main).
template <class Enlist>
void park_blocking(Enlist enlist) {
  auto flag = std::make_shared<SyncFlag>();
  auto w = std::make_shared<Waiter>([flag](std::error_code) { flag->set(); });
  if (!enlist(w)) return;
  flag->wait();
}

}  // namespace platform::runtime::detail

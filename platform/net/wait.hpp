// Parking of asynchronous operations on state guarded by a mutex (internal).
//
// An operation checks its condition under the owner's mutex; when it does not hold, the
// operation parks in a `WaitQueue` and is woken (never run inline: its continuation is
// deferred to its own executor, so that a waker on one of that executor's threads runs it
// once its own handler is done instead of waking another thread) when the owner changes the
// state. The woken operation checks again.
// A parked operation honours asio cancellation: it is taken out of the queue and resumes
// reporting `false`. All queue methods require the owner's mutex to be held.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/waiter.hpp"

namespace platform::net::detail {

class WaitQueue;

struct ParkedOp {
  std::shared_ptr<const void> keep;  // keeps the owner (and its mutex and queue) alive
  std::mutex* mu = nullptr;
  WaitQueue* queue = nullptr;
  std::atomic<bool> done = false;  // a taken operation may be woken after the mutex is released
  std::move_only_function<void(bool)> complete;  // posts the continuation; true = woken
};

class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const { return parked_.empty(); }
  void wake_all() {
    auto ops = std::move(parked_);
    parked_.clear();
    for (auto& op : ops) finish(*op, true);
  }
  void wake_one() {
    if (parked_.empty()) return;
    auto op = std::move(parked_.front());
    parked_.erase(parked_.begin());
    finish(*op, true);
  }

  // As wake_all, but the operations are only taken out: `wake_taken` wakes them once the
  // owner's mutex is released, so that they do not start by waiting for it.
  void take_all(std::vector<std::shared_ptr<ParkedOp>>& out) {
    for (auto& op : parked_) out.push_back(std::move(op));
    parked_.clear();
  }
  static void wake_taken(std::vector<std::shared_ptr<ParkedOp>>& ops) {
    for (auto& op : ops) finish(*op, true);
    ops.clear();
  }

  void park(std::shared_ptr<ParkedOp> op) { parked_.push_back(std::move(op)); }
  // Also ends an operation that was taken out and is not woken yet.
  void cancel(ParkedOp& op) {
    auto it = std::find_if(parked_.begin(), parked_.end(), [&](const auto& p) { return p.get() == &op; });
    if (it == parked_.end()) {
      finish(op, false);
      return;
    }
    auto keep = std::move(*it);
    parked_.erase(it);
    finish(*keep, false);
  }

 private:
  static void finish(ParkedOp& op, bool woken) {
    if (op.done.exchange(true, std::memory_order_acq_rel)) return;
    auto f = std::move(op.complete);
    f(woken);
  }
  std::vector<std::shared_ptr<ParkedOp>> parked_;
};

// Resumes at once when `ready()` holds (checked under `mu`), else parks in `queue` until woken.
// Gives true when woken or ready, false when cancelled. `keep` must own `mu` and `queue`.
template <class Ready>
asio::awaitable<bool> park_unless(std::shared_ptr<const void> keep, std::mutex& mu, WaitQueue& queue,
                                  Ready ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [keep = std::move(keep), &mu, &queue, ready = std::move(ready)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mu);
        if (ready()) {
          lock.unlock();
          asio::defer(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
          return;
        }
        auto op = std::make_shared<ParkedOp>();
        op->keep = std::move(keep);
        op->mu = &mu;
        op->queue = &queue;
        // The waker holds the runtime while it lets go of its copy of the executor (see
        // `RuntimeHold`).
        op->complete = [ex, h = std::move(handler),
                        runtime = platform::runtime::detail::current_runtime()](bool woken) mutable {
          const platform::runtime::detail::RuntimeHold hold(runtime);
          auto target = std::move(ex);
          asio::defer(target, [h = std::move(h), woken]() mutable { std::move(h)(woken); });
        };
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<ParkedOp>(op)](asio::cancellation_type) {
            auto p = weak.lock();
            if (!p) return;
            std::lock_guard g(*p->mu);
            if (!p->done) p->queue->cancel(*p);
          });
        }
        queue.park(std::move(op));
      },
      asio::use_awaitable);
}

}  // namespace platform::net::detail

// JoinSet: a group of tasks whose outcomes arrive in the order they finish.
//
// `spawn` adds a task; `join_next` gives the outcome of the next task to
// finish (std::expected<T, JoinError>), or nullopt when the set is empty.
// Dropping the set aborts every task still in it; `shutdown` aborts them and
// waits until all have ended.
//
// Threading: one owner; the tasks themselves run anywhere.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/waiter.hpp"

namespace platform::runtime {

template <class T>
class JoinSet {
  using State = detail::TaskState<T>;
  struct Inner {
    std::mutex m;
    std::unordered_map<TaskId, std::shared_ptr<State>> live;
    std::deque<std::shared_ptr<State>> finished;
    detail::WaitList waiters;
  };

 public:
  JoinSet() : inner_(std::make_shared<Inner>()) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& o) noexcept {
    if (this != &o) {
      abort_all();
      inner_ = std::move(o.inner_);
    }
    return *this;
  }
  ~JoinSet() { abort_all(); }

  // Spawns on the calling thread's runtime.
  AbortHandle spawn(asio::awaitable<T> body) { return add(Handle::current().spawn(std::move(body))); }
  AbortHandle spawn(const Handle& runtime, asio::awaitable<T> body) { return add(runtime.spawn(std::move(body))); }
  // Takes over a task spawned elsewhere.
  AbortHandle add(JoinHandle<T> handle) {
    auto st = handle.into_state();
    AbortHandle abort(st);
    {
      std::lock_guard lock(inner_->m);
      inner_->live.emplace(st->id(), st);
    }
    st->add_on_finish([weak = std::weak_ptr<Inner>(inner_), id = st->id()] {
      auto inner = weak.lock();
      if (!inner) return;
      std::lock_guard lock(inner->m);
      auto it = inner->live.find(id);
      if (it == inner->live.end()) return;
      inner->finished.push_back(std::move(it->second));
      inner->live.erase(it);
      inner->waiters.wake_all();
    });
    return abort;
  }

  std::size_t len() const {
    std::lock_guard lock(inner_->m);
    return inner_->live.size() + inner_->finished.size();
  }
  bool is_empty() const { return len() == 0; }

  // The next outcome, or nullopt when no task is left.
  asio::awaitable<std::optional<std::expected<T, JoinError>>> join_next() {
    auto inner = inner_;
    for (;;) {
      if (auto r = try_join_next_or_end()) co_return std::move(*r);
      co_await detail::park([&](const detail::WaiterPtr& w) {
        std::lock_guard lock(inner->m);
        if (!inner->finished.empty() || inner->live.empty()) return false;
        inner->waiters.add(w);
        return true;
      });
    }
  }

  // A finished task's outcome, if one is waiting.
  std::optional<std::expected<T, JoinError>> try_join_next() {
    auto r = try_join_next_or_end();
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  void abort_all() {
    if (!inner_) return;
    std::vector<std::shared_ptr<State>> live;
    {
      std::lock_guard lock(inner_->m);
      for (auto& [id, st] : inner_->live) live.push_back(st);
    }
    for (auto& st : live) st->request_abort();
  }

  // Aborts every task and waits until each has ended; the set is then empty.
  asio::awaitable<void> shutdown() {
    abort_all();
    for (;;) {
      auto outcome = co_await join_next();
      if (!outcome) break;
    }
  }

 private:
  // Outer nullopt: nothing finished yet but tasks remain. Inner nullopt: empty.
  std::optional<std::optional<std::expected<T, JoinError>>> try_join_next_or_end() {
    std::shared_ptr<State> st;
    {
      std::lock_guard lock(inner_->m);
      if (inner_->finished.empty()) {
        if (inner_->live.empty()) return std::optional<std::expected<T, JoinError>>();
        return std::nullopt;
      }
      st = std::move(inner_->finished.front());
      inner_->finished.pop_front();
    }
    return std::optional<std::expected<T, JoinError>>(std::move(*st->take_or_enlist(nullptr)));
  }

  std::shared_ptr<Inner> inner_;
};

}  // namespace platform::runtime

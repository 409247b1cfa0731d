// Tasks and their join handles.
//
// A task is a coroutine the runtime runs to completion on its own strand (so
// one task never runs on two threads at once). Its `JoinHandle<T>` is the one
// place its outcome arrives: the value it returned, the exception it threw
// (rethrown, same object, in the joiner), or that it was cancelled.
//
// Abort is cooperative and prompt: `abort()` fires the task's cancellation
// signal on its strand. The operation the task is suspended in ends with
// operation_aborted, and every later co_await throws the same, so the task
// unwinds at its next suspension and its locals are released. A task that was
// aborted before it started never runs. A task that still returns a value
// after an abort reports that value; one that ends by an exception after an
// abort reports that it was cancelled.
//
// Dropping a handle detaches the task (it keeps running) unless abort-on-drop
// was asked for. A detached task that fails writes one line to standard error,
// since nobody else will see it.
//
// Threading: a `JoinHandle` is a move-only value for one owner; `abort()` and
// `is_finished()` may be called from any thread. Joining waits for the task
// without blocking a worker thread; `blocking_join` is for other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "platform/error/error.hpp"
#include "platform/runtime/waiter.hpp"

namespace platform::runtime {

using TaskId = std::uint64_t;

// Why joining a task gave no value: it was cancelled, or it failed with an
// exception (kept so it can be rethrown with its payload).
class JoinError final : public platform::error::Error {
 public:
  static JoinError cancelled(TaskId id) { return JoinError(id, nullptr); }
  static JoinError failed(TaskId id, std::exception_ptr e) { return JoinError(id, std::move(e)); }

  bool is_cancelled() const { return failure_ == nullptr; }
  bool is_failure() const { return failure_ != nullptr; }
  TaskId id() const { return id_; }
  // The exception the task ended with; nullptr when cancelled.
  std::exception_ptr failure() const { return failure_; }
  // Rethrows the task's exception, or throws `TaskCancelled`.
  [[noreturn]] void rethrow() const;

  // "task 7 was cancelled", "task 7 failed: {what}".
  std::string message() const override;
  std::string debug() const override;

 private:
  JoinError(TaskId id, std::exception_ptr e) : id_(id), failure_(std::move(e)) {}
  TaskId id_;
  std::exception_ptr failure_;
};

// Thrown by `join()` (and `run_blocking`) when the task was cancelled.
class TaskCancelled : public std::runtime_error {
 public:
  explicit TaskCancelled(JoinError error);
  const JoinError& error() const { return error_; }

 private:
  JoinError error_;
};

// The text of an exception for messages: what() of a std::exception, else a
// fixed phrase.
std::string exception_text(const std::exception_ptr& e);

namespace detail {

TaskId next_task_id();
// Writes the one line a failed task nobody joins leaves behind.
void report_unjoined_failure(TaskId id, const std::exception_ptr& e);

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What every task shares, whatever it returns.
class TaskBase : public std::enable_shared_from_this<TaskBase> {
 public:
  explicit TaskBase(std::optional<asio::any_io_executor> ex) : id_(next_task_id()), ex_(std::move(ex)) {}
  virtual ~TaskBase() = default;

  TaskId id() const { return id_; }
  bool abort_requested() const { return abort_.load(std::memory_order_acquire); }

  // Asks the task to stop; see the file comment. Safe from any thread.
  void request_abort();

  bool finished() const {
    std::lock_guard lock(m_);
    return finished_;
  }

  // `fn` runs once the task has finished (its body destroyed), or at once
  // when it already has.
  void add_on_finish(std::move_only_function<void()> fn) {
    std::unique_lock lock(m_);
    if (finished_) {
      lock.unlock();
      fn();
      return;
    }
    on_finish_.push_back(std::move(fn));
  }

  // The cancellation signal the task's coroutine listens to (strand only).
  asio::cancellation_signal& signal() { return signal_; }
  // Keeps what the executor belongs to alive while an abort is posted.
  void set_owner(std::weak_ptr<void> owner) {
    owner_ = std::move(owner);
    has_owner_ = true;
  }

  // The handle was dropped or detached: nobody will join.
  void handle_released();

 protected:
  // Completes the task; `fill` stores the outcome under the lock.
  template <class Fill>
  void finish(Fill fill) {
    std::vector<std::move_only_function<void()>> on_finish;
    bool report = false;
    std::exception_ptr failure;
    Wakes wakes;
    {
      std::lock_guard lock(m_);
      if (finished_) return;
      fill();
      finished_ = true;
      // The executor may outlive its context otherwise.
      ex_.reset();
      on_finish = std::move(on_finish_);
      failure = failure_for_report();
      report = failure != nullptr && !handle_alive_;
      joiners_.take_all(wakes);
    }
    wakes.wake();
    if (report) report_unjoined_failure(id_, failure);
    for (auto& fn : on_finish) fn();
  }
  virtual std::exception_ptr failure_for_report() const = 0;

  mutable std::mutex m_;
  bool finished_ = false;
  bool taken_ = false;
  bool handle_alive_ = true;
  WaitList joiners_;

 private:
  TaskId id_;
  std::optional<asio::any_io_executor> ex_;
  std::weak_ptr<void> owner_;
  bool has_owner_ = false;
  std::atomic<bool> abort_{false};
  asio::cancellation_signal signal_;
  std::vector<std::move_only_function<void()>> on_finish_;
};

template <class T>
class TaskState final : public TaskBase {
 public:
  using TaskBase::TaskBase;

  void set_value(Stored<T> v) {
    finish([&] { value_.emplace(std::move(v)); });
  }
  void set_exception(std::exception_ptr e) {
    const bool cancelled = abort_requested();
    finish([&] {
      if (cancelled) {
        cancelled_ = true;
      } else {
        error_ = std::move(e);
      }
    });
  }
  void set_cancelled() {
    finish([&] { cancelled_ = true; });
  }

  // Takes the outcome when finished; otherwise registers `w` (if given).
  std::optional<std::expected<T, JoinError>> take_or_enlist(const WaiterPtr* w) {
    std::lock_guard lock(m_);
    if (!finished_) {
      if (w != nullptr) joiners_.add(*w);
      return std::nullopt;
    }
    if (taken_) throw std::logic_error("task outcome already taken");
    taken_ = true;
    if (value_) {
      if constexpr (std::is_void_v<T>) {
        return std::expected<T, JoinError>();
      } else {
        return std::expected<T, JoinError>(std::move(*value_));
      }
    }
    if (error_) return std::expected<T, JoinError>(std::unexpect, JoinError::failed(id(), error_));
    return std::expected<T, JoinError>(std::unexpect, JoinError::cancelled(id()));
  }

  bool ready_or_enlist(const WaiterPtr& w) {
    std::lock_guard lock(m_);
    if (finished_) return true;
    joiners_.add(w);
    return false;
  }

 private:
  std::exception_ptr failure_for_report() const override { return taken_ ? nullptr : error_; }

  std::optional<Stored<T>> value_;
  std::exception_ptr error_;
  bool cancelled_ = false;
};

}  // namespace detail

// Aborts a task without owning its outcome. Copyable.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskBase> t) : task_(std::move(t)) {}
  void abort() const {
    if (task_) task_->request_abort();
  }
  bool is_finished() const { return !task_ || task_->finished(); }
  TaskId id() const { return task_ ? task_->id() : 0; }

 private:
  std::shared_ptr<detail::TaskBase> task_;
};

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&& o) noexcept
      : st_(std::move(o.st_)), abort_on_drop_(std::exchange(o.abort_on_drop_, false)) {}
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      abort_on_drop_ = std::exchange(o.abort_on_drop_, false);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { release(); }

  // False for a default-made, moved-from, detached or already joined handle.
  bool valid() const { return st_ != nullptr; }
  TaskId id() const { return st_ ? st_->id() : 0; }
  bool is_finished() const { return !st_ || st_->finished(); }

  void abort() const {
    if (st_) st_->request_abort();
  }
  AbortHandle abort_handle() const { return AbortHandle(st_); }
  // When set, dropping the handle aborts the task.
  JoinHandle& set_abort_on_drop(bool on = true) {
    abort_on_drop_ = on;
    return *this;
  }
  // Lets the task run on with nobody to join it.
  void detach() {
    if (st_) st_->handle_released();
    st_.reset();
    abort_on_drop_ = false;
  }

  // Waits for the task. Requires valid(). Consumes the outcome: the handle is
  // no longer valid afterwards. If the waiting coroutine is itself cancelled,
  // the handle stays valid and the task runs on.
  asio::awaitable<std::expected<T, JoinError>> wait() {
    require_valid();
    auto st = st_;
    for (;;) {
      if (auto r = st->take_or_enlist(nullptr)) {
        finish_join();
        co_return std::move(*r);
      }
      co_await detail::park([&](const detail::WaiterPtr& w) { return !st->ready_or_enlist(w); });
    }
  }

  // The task's value; rethrows the exception it failed with, or throws
  // `TaskCancelled` when it was cancelled.
  asio::awaitable<T> join() {
    auto r = co_await wait();
    if (!r) r.error().rethrow();
    if constexpr (!std::is_void_v<T>) co_return std::move(*r);
  }

  // As wait()/join(), blocking the calling thread; never on a worker thread.
  std::expected<T, JoinError> blocking_wait() {
    require_valid();
    auto st = st_;
    for (;;) {
      if (auto r = st->take_or_enlist(nullptr)) {
        finish_join();
        return std::move(*r);
      }
      detail::park_blocking([&](const detail::WaiterPtr& w) { return !st->ready_or_enlist(w); });
    }
  }
  T blocking_join() {
    auto r = blocking_wait();
    if (!r) r.error().rethrow();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // For select branches and join sets.
  const std::shared_ptr<detail::TaskState<T>>& state() const { return st_; }
  // Hands the task over to a new owner that will join it (a join set).
  std::shared_ptr<detail::TaskState<T>> into_state() {
    abort_on_drop_ = false;
    return std::move(st_);
  }
  void finish_join() {
    st_.reset();
    abort_on_drop_ = false;
  }

 private:
  void require_valid() const {
    if (!st_) throw std::logic_error("join of an invalid JoinHandle");
  }
  void release() {
    if (!st_) return;
    if (abort_on_drop_) st_->request_abort();
    st_->handle_released();
    st_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> st_;
  bool abort_on_drop_ = false;
};

}  // namespace platform::runtime

#include "platform/runtime/task.hpp"

#include <cstdio>
#include <typeinfo>

#include <asio/post.hpp>

namespace platform::runtime {

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

void JoinError::rethrow() const {
  if (failure_) std::rethrow_exception(failure_);
  throw TaskCancelled(*this);
}

std::string JoinError::message() const {
  if (is_cancelled()) return "task " + std::to_string(id_) + " was cancelled";
  return "task " + std::to_string(id_) + " failed: " + exception_text(failure_);
}

std::string JoinError::debug() const {
  if (is_cancelled()) return platform::error::DebugBuilder("Cancelled").field("id", std::to_string(id_)).finish();
  return platform::error::DebugBuilder("Failed")
      .field("id", std::to_string(id_))
      .field("what", platform::error::debug_str(exception_text(failure_)))
      .finish();
}

TaskCancelled::TaskCancelled(JoinError error) : std::runtime_error(error.message()), error_(std::move(error)) {}

namespace detail {

TaskId next_task_id() {
  static std::atomic<TaskId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void report_unjoined_failure(TaskId id, const std::exception_ptr& e) {
  const std::string line = "task " + std::to_string(id) + " failed: " + exception_text(e) + "\n";
  std::fputs(line.c_str(), stderr);
}

void TaskBase::request_abort() {
  if (abort_.exchange(true, std::memory_order_acq_rel)) return;
  // Blocking tasks and tasks not yet started look at the flag themselves.
  std::shared_ptr<void> owner;
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(m_);
    if (finished_ || !ex_) return;
    if (has_owner_) {
      owner = owner_.lock();
      if (!owner) return;  // the runtime is gone, and its tasks with it
    }
    ex = ex_;
  }
  // The signal belongs to the task's strand: fire it there.
  // A task finishes on its strand too, so a check there is exact: once it
  // has finished, its coroutine (which the signal reaches into) may be gone.
  asio::post(*ex, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskBase::handle_released() {
  std::exception_ptr failure;
  {
    std::lock_guard lock(m_);
    handle_alive_ = false;
    if (finished_) failure = failure_for_report();
    if (failure) taken_ = true;
  }
  if (failure) report_unjoined_failure(id_, failure);
}

}  // namespace detail
}  // namespace platform::runtime

/*
 * Tells whether the calling thread is inside the stored executor, and aborts with the caller's
 * location when it is not.
 */
#include "platform/runtime/executor_check.hpp"

#include <cstdio>
#include <cstdlib>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace platform::runtime {

bool ExecutorCheck::running_here() const {
  if (const auto* s = ex_.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* e = ex_.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
  // An executor of another type than these two answers false, so assert_here aborts on it.
  return false;
}

void ExecutorCheck::assert_here(std::source_location where) const {
  if (running_here()) return;
  std::fprintf(stderr, "%s:%u: %s: not running on its own executor\n", where.file_name(), where.line(),
               where.function_name());
  std::abort();
}

}  // namespace platform::runtime

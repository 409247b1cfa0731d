/*
 * Turns a failed join into an exception: BlockingTaskCancelled for cancelled work, otherwise the
 * work's own exception.
 */
#include "lumbrel-core/blocking/blocking.hpp"

namespace lumbrel_core::blocking::detail {

void raise(const platform::runtime::JoinError& error) {
  if (error.is_cancelled()) throw BlockingTaskCancelled(error);
  std::rethrow_exception(error.failure());
}

}  // namespace lumbrel_core::blocking::detail

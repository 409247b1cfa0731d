/*
 * A watch thread sleeps until the destructor sets ended_ or the limit runs out, and in the second
 * case cancels the cancellable.
 */
#include "platform/gio/call_limit.hpp"

namespace platform::gio {

CallLimit::CallLimit(std::chrono::milliseconds limit) : limit_(limit), cancellable_(g_cancellable_new()) {
  watch_ = std::thread([this] {
    {
      std::unique_lock lock(m_);
      if (cv_.wait_for(lock, limit_, [this] { return ended_; })) return;
      // Set before the cancel, so a call that fails by it finds passed() true.
      passed_ = true;
    }
    // Outside the lock: cancelling runs GIO's handlers on this thread.
    g_cancellable_cancel(cancellable_);
  });
}

CallLimit::~CallLimit() {
  {
    std::lock_guard lock(m_);
    ended_ = true;
  }
  cv_.notify_one();
  // The watch may still be cancelling, so it is joined before the unref.
  watch_.join();
  g_object_unref(cancellable_);
}

bool CallLimit::passed() const {
  std::lock_guard lock(m_);
  return passed_;
}

std::string CallLimit::text() const {
  const auto ms = limit_.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace platform::gio

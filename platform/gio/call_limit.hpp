// A limit on one blocking GIO call (or a run of them).
//
// GIO's blocking calls wait as long as the other side takes, and a bus that
// took the connection and never answers takes for ever. A `CallLimit` gives
// the calls a cancellable that a watch thread of its own cancels once the
// limit has passed; `passed()` then tells a cancel by the limit from any other
// failure. A call that succeeded as the limit passed keeps its success.
//
// Threading: made, used and dropped on one thread; dropping it ends and joins
// its watch at once.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace platform::gio {

class CallLimit {
 public:
  explicit CallLimit(std::chrono::milliseconds limit);
  ~CallLimit();
  CallLimit(const CallLimit&) = delete;
  CallLimit& operator=(const CallLimit&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool passed() const;
  // The limit as the words of a failure: "60 s", "300 ms".
  std::string text() const;

 private:
  std::chrono::milliseconds limit_;
  GCancellable* cancellable_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool passed_ = false;
  std::thread watch_;
};

}  // namespace platform::gio

#include "platform/desktop/bus_greeting.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::desktop {

GDBusConnection* bus_within(GBusType type, std::chrono::milliseconds limit) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool greeted = false;
  std::thread limit_watch([&] {
    std::unique_lock lock(m);
    if (cv.wait_for(lock, limit, [&] { return greeted; })) return;
    lock.unlock();
    // Outside the lock: cancelling runs the library's handlers here.
    g_cancellable_cancel(cancellable);
  });
  GDBusConnection* bus = g_bus_get_sync(type, cancellable, nullptr);
  {
    std::lock_guard lock(m);
    greeted = true;
  }
  cv.notify_one();
  limit_watch.join();
  g_object_unref(cancellable);
  return bus;
}

}  // namespace platform::desktop

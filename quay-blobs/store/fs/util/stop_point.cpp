/*
 * Keeps one process-wide hook in an atomic pointer; passing a point calls it synchronously, or
 * does nothing while null.
 */
#include "quay-blobs/store/fs/util/stop_point.hpp"

#include <atomic>

namespace quay_blobs::store::fs::util {

namespace {
std::atomic<StopPointHook> hook{nullptr};
}

void set_stop_point_hook(StopPointHook h) { hook.store(h); }

void stop_point(StopPoint point) {
  if (auto h = hook.load(std::memory_order_relaxed)) h(point);
}

}  // namespace quay_blobs::store::fs::util

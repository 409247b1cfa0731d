#include "quay-blobs/api/runtime_holder.hpp"

#include <system_error>
#include <thread>

#include "platform/log/log.hpp"

namespace quay_blobs::api {

void RuntimeHolder::release() noexcept {
  std::unique_ptr<platform::runtime::Runtime> runtime = std::move(runtime_);
  if (!runtime) return;
  LOG_TRACE(store_runtime_log_target, "dropping the store's runtime");
  platform::runtime::Runtime* raw = runtime.release();
  try {
    std::thread([raw] {
      std::unique_ptr<platform::runtime::Runtime> rt(raw);
      rt->shutdown();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: shut it down here, waiting, rather than leak it.
    std::unique_ptr<platform::runtime::Runtime> rt(raw);
  }
  LOG_TRACE(store_runtime_log_target, "dropped the store's runtime");
}

}  // namespace quay_blobs::api

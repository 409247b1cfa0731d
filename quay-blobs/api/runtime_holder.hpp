// The holder of a store's own runtime (log target quay_blobs::store::fs).
//
// A store that runs its actors on a runtime of its own keeps it here. Dropping
// the holder (or `release()`) takes the runtime out and shuts it down without
// waiting: the shutdown runs on a thread of its own, so the dropping thread —
// which may be one of the runtime's own — returns at once. Tasks still pending
// are aborted and never complete; blocking work already running finishes in
// the background, and the runtime's threads end after it.
//
// Thread-compatible: one owner at a time.
#pragma once

#include <memory>
#include <string_view>

#include "platform/runtime/runtime.hpp"

namespace quay_blobs::api {

inline constexpr std::string_view store_runtime_log_target = "quay_blobs::store::fs";

class RuntimeHolder {
 public:
  RuntimeHolder() = default;
  explicit RuntimeHolder(std::unique_ptr<platform::runtime::Runtime> runtime) : runtime_(std::move(runtime)) {}
  RuntimeHolder(RuntimeHolder&&) noexcept = default;
  RuntimeHolder& operator=(RuntimeHolder&& other) noexcept {
    if (this != &other) {
      release();
      runtime_ = std::move(other.runtime_);
    }
    return *this;
  }
  ~RuntimeHolder() { release(); }

  // Null once released.
  platform::runtime::Runtime* get() const { return runtime_.get(); }
  bool holds() const { return runtime_ != nullptr; }

  // Releases the runtime as dropping does; an empty holder does nothing.
  void release() noexcept;

 private:
  std::unique_ptr<platform::runtime::Runtime> runtime_;
};

}  // namespace quay_blobs::api

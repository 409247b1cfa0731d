/*
 * Derives two worker counts from the number of processors: one is returned, the other is left in
 * an environment variable unless a valid value is already there. The rule works on an Environment,
 * and the overload without arguments feeds it the real machine.
 */
#include "lumbrel-core/threads/threads.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::threads {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, since a later setenv may invalidate the pointer from getenv.
    return std::string(v);
  }
  void set(std::string_view name, std::string_view value) override {
    if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
      throw std::runtime_error("cannot set " + std::string(name));
    }
  }
};

}  // namespace

Environment& process_environment() {
  static ProcessEnvironment env;
  return env;
}

std::size_t worker_thread_count(std::size_t processors, Environment& env) {
  // hardware_concurrency may answer 0 when it cannot tell; neither count may become zero.
  const std::size_t n = std::max<std::size_t>(processors, 1);
  const auto name = platform::runtime::worker_threads_variable;
  const auto current = env.get(name);
  // The runtime reads the variable by the same rule, so a value kept here is
  // one every runtime accepts.
  if (!current || !platform::runtime::parse_worker_threads(*current)) {
    // 16 processors write "8" here but return 4 below.
    env.set(name, std::to_string(std::min<std::size_t>(n, 8)));
  }
  return std::min<std::size_t>(n, 4);
}

std::size_t worker_thread_count() {
  return worker_thread_count(std::thread::hardware_concurrency(), process_environment());
}

}  // namespace lumbrel_core::threads

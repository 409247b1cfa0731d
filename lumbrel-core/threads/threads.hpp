// How many asynchronous workers the program's runtime gets, and the default
// that other runtimes of the process take.
//
// `worker_thread_count` runs first in the process, before any other thread
// exists: it may set LUMBREL_WORKER_THREADS (a runtime built without an
// explicit worker count reads it) and answers the application runtime's own
// count. The processor count and the environment are injectable so the rule
// can be checked without touching the real ones.
//
// Threading: changes the process environment; call it from the single thread
// of a starting process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrel_core::threads {

// The process environment, as worker_thread_count sees it.
class Environment {
 public:
  virtual ~Environment() = default;
  // The raw bytes of the variable, or nullopt when it is absent.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  virtual void set(std::string_view name, std::string_view value) = 0;

 protected:
  Environment() = default;
  Environment(const Environment&) = default;
  Environment& operator=(const Environment&) = default;
};

// The real process environment.
Environment& process_environment();

// The application runtime's worker count, from 1 to 4, for a machine that
// reports `processors` logical processors (0 counts as 1). Sets
// LUMBREL_WORKER_THREADS in `env` to min(processors, 8) unless it already
// holds a valid positive count.
std::size_t worker_thread_count(std::size_t processors, Environment& env);

// As above, on this machine's processor count and the process environment.
std::size_t worker_thread_count();

}  // namespace lumbrel_core::threads

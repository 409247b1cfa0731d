// For tests that count the file-system calls a piece of work makes: a test
// program linked with this takes over mkdirat, fstatat and lstat (its own
// definitions come before the C library's), counts them while counting is
// on, and passes each on unchanged.
#pragma once

namespace lumbrel_core::download::files::testing {

struct CallCounts {
  int mkdirat = 0;
  int fstatat = 0;
  int lstat = 0;
};

// Counts from zero, on every thread, until the guard goes.
class CountingCalls {
 public:
  CountingCalls();
  ~CountingCalls();
  CountingCalls(const CountingCalls&) = delete;
  CountingCalls& operator=(const CountingCalls&) = delete;

  CallCounts counts() const;
};

}  // namespace lumbrel_core::download::files::testing

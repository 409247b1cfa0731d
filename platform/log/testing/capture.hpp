// Captures the process's log lines for the length of a test.
//
//   platform::log::testing::CaptureLog log("lumbrel_core=debug");
//   ... code that logs ...
//   EXPECT_TRUE(log.contains("could not read the folder"));
//
// While it lives, every event goes through a subscriber with the given
// directives (no colour) into memory; the previous subscriber comes back when
// it ends. Captures nest. Meant for tests only: it bypasses the once-only
// rule of `install`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace platform::log::testing {

class CaptureLog {
 public:
  explicit CaptureLog(std::string_view directives = "trace");
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  // True when some line holds `needle`.
  bool contains(std::string_view needle) const;
  // The lines that hold `needle`.
  std::size_t count(std::string_view needle) const;

 private:
  std::shared_ptr<MemorySink> sink_;
  const Subscriber* previous_;
};

}  // namespace platform::log::testing

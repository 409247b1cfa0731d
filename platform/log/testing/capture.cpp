/*
 * Swaps the process's subscriber for one writing to memory on construction and puts the previous
 * one back on destruction, so nested captures must end in reverse order.
 */
#include "platform/log/testing/capture.hpp"

#include <algorithm>

namespace platform::log::testing {

CaptureLog::CaptureLog(std::string_view directives) : sink_(std::make_shared<MemorySink>()) {
  // Sharing the sink with the subscriber keeps its lines readable here.
  previous_ = detail::replace_for_tests(
      std::make_unique<Subscriber>(Filter::parse(directives), sink_, /*colour=*/false));
}

CaptureLog::~CaptureLog() { detail::restore_for_tests(previous_); }

bool CaptureLog::contains(std::string_view needle) const { return count(needle) > 0; }

std::size_t CaptureLog::count(std::string_view needle) const {
  const auto all = lines();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

}  // namespace platform::log::testing

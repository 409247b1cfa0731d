#include "platform/testing/test_data.hpp"

#include <cstdlib>
#include <system_error>

namespace platform::test_data {

std::filesystem::path folder() {
  if (const char* named = std::getenv("LUMBREL_TESTDATA_DIR"); named != nullptr && *named != '\0') return named;
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  for (auto dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const auto candidate = dir / "shared" / "testdata";
    if (std::filesystem::is_directory(candidate, error)) return candidate;
    if (dir == dir.root_path()) break;
  }
  return {};
}

}  // namespace platform::test_data

/*
 * Finds test folders by walking up from the running program's own path, so the working folder does
 * not matter.
 */
#include "platform/testing/test_data.hpp"

#include <cstdlib>
#include <system_error>

namespace platform::test_data {

namespace {

// The nearest folder above the running program that holds `wanted`, or empty.
std::filesystem::path above_program(const std::filesystem::path& wanted) {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  for (auto dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    // A folder that cannot be examined counts as not holding it, and the walk goes on.
    if (std::filesystem::exists(dir / wanted, error)) return dir;
    // The root is its own parent, so without this the loop would not end.
    if (dir == dir.root_path()) break;
  }
  return {};
}

}  // namespace

std::filesystem::path folder() {
  // A variable set to nothing counts as unset.
  if (const char* named = std::getenv("LUMBREL_TESTDATA_DIR"); named != nullptr && *named != '\0') return named;
  const auto beside = above_program(std::filesystem::path("shared") / "testdata");
  return beside.empty() ? beside : beside / "shared" / "testdata";
}

std::filesystem::path build_folder() { return above_program("CMakeCache.txt"); }

}  // namespace platform::test_data

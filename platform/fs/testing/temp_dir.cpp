/*
 * Has mkdtemp make a uniquely named folder, keeps its path and removes the tree on destruction.
 */
#include "platform/fs/testing/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform::fs::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path(), "lumbrel-test-") {}

TempDir::TempDir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // Overwrites the six X's in place, so the pattern must be a mutable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload taking an error code does not throw for a failed removal.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace platform::fs::testing

// A fresh folder for one test, removed with everything in it when dropped.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform::fs::testing {

class TempDir {
 public:
  TempDir();
  // Below `parent`, named `prefix` and six random characters.
  TempDir(const std::filesystem::path& parent, std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::fs::testing

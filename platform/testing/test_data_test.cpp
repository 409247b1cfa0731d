#include "platform/testing/test_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::test_data {
namespace {

// Puts the variable back as it was, set or not, when a test ends.
class TestDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* was = std::getenv("LUMBREL_TESTDATA_DIR")) saved_ = was;
  }
  void TearDown() override {
    if (saved_) {
      setenv("LUMBREL_TESTDATA_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("LUMBREL_TESTDATA_DIR");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(TestDataFolder, TheEnvironmentNamesItWhenSet) {
  setenv("LUMBREL_TESTDATA_DIR", "/elsewhere/testdata", 1);
  EXPECT_EQ(folder(), std::filesystem::path("/elsewhere/testdata"));
}

// Unset or empty, the folder beside the checkout the test program was built in.
TEST_F(TestDataFolder, WithoutTheEnvironmentTheFolderAboveTheProgram) {
  for (const bool empty : {false, true}) {
    if (empty) {
      setenv("LUMBREL_TESTDATA_DIR", "", 1);
    } else {
      unsetenv("LUMBREL_TESTDATA_DIR");
    }
    const auto found = folder();
    if (found.empty() && saved_) GTEST_SKIP() << "the test data lies elsewhere, named by LUMBREL_TESTDATA_DIR";
    EXPECT_EQ(found.filename(), "testdata") << "empty: " << empty;
    EXPECT_EQ(found.parent_path().filename(), "shared") << "empty: " << empty;
    EXPECT_TRUE(std::filesystem::is_regular_file(found / "blake3" / "test_vectors.json")) << found;
    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    const auto above = found.parent_path().parent_path();
    EXPECT_EQ(std::mismatch(above.begin(), above.end(), program.begin()).first, above.end()) << program;
  }
}

TEST(BuildFolder, IsTheFolderAboveTheProgramThatCMakeConfigured) {
  const auto found = build_folder();
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(found / "CMakeCache.txt"));
  // The program of the platform tests, in whichever of its folders it was built.
  const auto program = std::filesystem::read_symlink("/proc/self/exe");
  const auto below = program.lexically_relative(found);
  ASSERT_FALSE(below.empty()) << program;
  EXPECT_EQ(*below.begin(), "platform") << program;
}

}  // namespace
}  // namespace platform::test_data

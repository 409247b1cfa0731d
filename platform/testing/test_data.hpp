#pragma once

#include <filesystem>

namespace platform::test_data {

// The shared test data folder, found when the test runs: LUMBREL_TESTDATA_DIR
// when set, else shared/testdata in the nearest folder above the test program
// that has one (a checkout beside shared/, or a worktree one level deeper).
// Found at run time, never compiled in, so the compiled tests are the same in
// every checkout and a clone elsewhere reuses their cached objects.
// Empty when neither is there.
std::filesystem::path folder();

// The build folder the test program lies in (the nearest folder above it with a
// CMakeCache.txt), for what the build made beside it: found, like the test data,
// so that no build path is compiled in. Empty when there is none.
std::filesystem::path build_folder();

}  // namespace platform::test_data

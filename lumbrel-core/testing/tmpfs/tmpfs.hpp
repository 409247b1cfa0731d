// A small file system for tests that need a full disk: a tmpfs of a given
// size mounted in a private mount namespace (as `unshare -m` makes), in a
// child process, so nothing outside the test ever sees the mount.
//
// Linux only. Needs the right to make a mount namespace (root, or a user
// namespace the system allows); where it is refused the caller skips.
// Forks: call it where the process runs no other thread that could hold a
// lock the child needs (ctest runs each test case in a process of its own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace lumbrel_core::testing::tmpfs {

// Runs `body` in a child with a tmpfs of `bytes` mounted at the folder it is
// given; the child's exit code is `body`'s answer. None when the system
// refused to make the namespace or the mount.
std::optional<int> run_on_small_tmpfs(std::uint64_t bytes,
                                      const std::function<int(const std::filesystem::path&)>& body);

}  // namespace lumbrel_core::testing::tmpfs

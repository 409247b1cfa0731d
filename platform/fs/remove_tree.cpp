#include "platform/fs/remove_tree.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::fs {

namespace {
// Below this many files one thread is as quick.
constexpr std::size_t files_for_threads = 64;
// An unlink on a disk that discards freed blocks waits for the discard; the
// device serves them in turn, and enough callers keep its queue from running
// dry between one and the next (4 left it idle part of the time). The
// helpers are counted across every removal in the process: removals at once
// share them, since more only lengthen the queue that other writes to the
// disk wait in.
constexpr std::size_t max_helpers = 15;
std::atomic<std::size_t> helpers_running{0};

bool take_helper() {
  std::size_t running = helpers_running.load();
  while (running < max_helpers) {
    if (helpers_running.compare_exchange_weak(running, running + 1)) return true;
  }
  return false;
}
}  // namespace

void remove_tree(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return;
  }
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(status)) {
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != decltype(it)(); it.increment(ec)) {
      // A link is a file here, whatever it points at (or whether it points at all).
      std::error_code type_ec;
      if (!std::filesystem::is_directory(it->symlink_status(type_ec))) files.push_back(it->path());
    }
    // Whatever the listing missed, remove_all below still finds.
    ec.clear();
  }
  if (files.size() >= files_for_threads) {
    std::atomic<std::size_t> next{0};
    std::mutex failed_mutex;
    std::error_code failed;
    auto unlink_some = [&] {
      for (std::size_t i = next++; i < files.size(); i = next++) {
        if (::unlink(files[i].c_str()) == 0 || errno == ENOENT) continue;
        const int error = errno;
        std::lock_guard lock(failed_mutex);
        if (!failed) failed = std::error_code(error, std::generic_category());
      }
    };
    std::vector<std::jthread> helpers;
    while (helpers.size() < max_helpers && take_helper()) {
      try {
        helpers.emplace_back([&] {
          unlink_some();
          --helpers_running;
        });
      } catch (const std::system_error&) {
        // No thread to spare: fewer do the work.
        --helpers_running;
        break;
      }
    }
    unlink_some();
    helpers.clear();
    if (failed) {
      ec = failed;
      return;
    }
  }
  std::filesystem::remove_all(path, ec);
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
}

}  // namespace platform::fs

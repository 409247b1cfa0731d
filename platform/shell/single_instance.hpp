// One running program per guard folder, without a session bus.
//
// The first start takes the lock file "instance.lock" in the folder (an
// open-file-description lock: it ends with its holder, also after kill -9,
// so nothing stale stays) and listens on the Unix socket "instance.sock"
// beside it (mode 0600; a connection from another user is refused by its
// peer credentials). A later start that finds the lock held connects to the
// socket, sends its arguments and working folder as one JSON line, waits for
// the answer and is told to end; when the holder went away meanwhile it
// takes the lock itself.
//
// Thread-safe: `acquire` may be called from any thread; the listener calls
// its callback on a thread of its own ("shell-instance").
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::shell {

class InstanceGuard {
 public:
  using OnSecondStart = std::function<void(std::vector<std::string> args, std::string cwd)>;

  enum class Outcome {
    // This process is the one that runs; see `guard`.
    primary,
    // The arguments went to the running program; this process should end.
    handed_over,
  };

  InstanceGuard(InstanceGuard&&) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) noexcept;
  ~InstanceGuard();

  // Tries to become the running program of `folder` (which must exist).
  // Fails with a sentence when the lock or the socket cannot be set up.
  static std::expected<std::pair<Outcome, std::unique_ptr<InstanceGuard>>, std::string> acquire(
      const std::filesystem::path& folder, const std::vector<std::string>& args, const std::string& cwd);

  // Starts answering later starts; each one's arguments reach `callback`
  // before the later start is told to end. The callback must be quick (it
  // runs on the listener's thread): post the work elsewhere.
  void listen(OnSecondStart callback);

 private:
  struct Impl;
  explicit InstanceGuard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell

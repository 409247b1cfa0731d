/*
 * Forks a child that mounts a tmpfs over a fresh temporary folder, runs the body there and reports
 * through its exit status, which the parent turns into a result. The mount disappears with the
 * child's namespace, so the parent is left with an empty folder to remove.
 */
#include "lumbrel-core/testing/tmpfs/tmpfs.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace lumbrel_core::testing::tmpfs {

namespace {
// The child's answer when the namespace or the mount was refused.
constexpr int refused = 125;
}  // namespace

std::optional<int> run_on_small_tmpfs(std::uint64_t bytes,
                                      const std::function<int(const std::filesystem::path&)>& body) {
  std::string where = (std::filesystem::temp_directory_path() / "lumbrel-tmpfs-XXXXXX").string();
  if (::mkdtemp(where.data()) == nullptr) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::rmdir(where.c_str());
    return std::nullopt;
  }
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(refused);
    // Mounts made here must not travel back to the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(refused);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) ::_exit(refused);
    ::_exit(body(where));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::rmdir(where.c_str());
  // Death by a signal gives 128 plus its number, as shells do: SIGKILL (9) becomes 137.
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // A body that itself answers 125 is read as a refusal too.
  if (WEXITSTATUS(status) == refused) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace lumbrel_core::testing::tmpfs

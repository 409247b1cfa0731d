/*
 * Encodes paths as file URIs and starts the opener directly, without a shell, so a URI arrives as
 * one argument whatever characters it holds.
 */
#include "platform/desktop/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::desktop {

std::string file_uri(const std::filesystem::path& absolute_path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // As a signed char, a byte such as 0xE9 would be negative and index outside the digit table.
  for (unsigned char c : absolute_path.native()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::expected<void, std::string> open_uri(std::string_view uri) {
  std::string program = "xdg-open";
  std::string arg(uri);
  std::vector<char*> argv{program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // The spawn call returns its error number rather than setting errno.
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected("the desktop's opener could not be started: " + std::string(std::strerror(rc)));
  // Without this wait the ended child would stay a zombie; a wait interrupted by a signal is
  // repeated.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace platform::desktop

/*
 * Makes a FIFO or a bound socket name through plain system calls and aborts when one of the calls
 * that make it fails.
 */
#include "platform/fs/testing/special_files.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform::fs::testing {

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
}

void make_socket_file(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null has to fit as well, so a path as long as sun_path is already too long.
  if (path.native().size() >= sizeof(addr.sun_path)) std::abort();
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  ::close(fd);
}

}  // namespace platform::fs::testing

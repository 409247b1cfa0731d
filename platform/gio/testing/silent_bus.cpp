/*
 * Listens on a Unix socket in the temporary folder; the kernel completes connections into the
 * backlog without an accept, so clients get through and then wait.
 */
#include "platform/gio/testing/silent_bus.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace platform::gio::testing {

SilentBus::SilentBus() {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir_.path() / "bus").string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The short circuit skips bind when there is no socket.
  ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  address_ = "unix:path=" + path;
}

SilentBus::~SilentBus() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::gio::testing

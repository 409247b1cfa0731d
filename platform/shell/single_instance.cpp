/*
 * Lets one process per folder run and passes the arguments of later ones to it. acquire alternates
 * between two attempts: taking the lock file, which leads to a bound and listening socket, and
 * hand_over, which sends one JSON line to the lock's holder and expects "ok". A connection made
 * before listen is called waits in the socket's backlog. serve then takes connections one at a
 * time on its own thread until the destructor of Impl shuts the socket down.
 */
#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fs/lock_file.hpp"

namespace platform::shell {

namespace {

constexpr const char* lock_name = "instance.lock";
constexpr const char* socket_name = "instance.sock";
// How long a later start keeps trying to reach a running program that holds
// the lock but is not listening yet (it is still starting).
constexpr auto reach_limit = std::chrono::seconds(10);

// Owns one descriptor and closes it once; -1 means none. A move leaves -1 behind, so the source's
// destructor closes nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string errno_text(int e) { return std::strerror(e); }

// The socket's address through the folder's descriptor, so that a long
// folder path does not overflow sun_path.
sockaddr_un socket_address(int dir_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // dir_fd must stay open while the address is in use. With descriptor 5 the path is
  // "/proc/self/fd/5/instance.sock", 29 characters, however long the folder's own path is.
  std::string p = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + socket_name;
  std::memcpy(addr.sun_path, p.c_str(), std::min(p.size() + 1, sizeof(addr.sun_path) - 1));
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to a line feed, at most `limit` bytes, waiting at most `wait`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds wait, std::size_t limit) {
  std::string out;
  // Set once for the whole line, so a peer that sends byte by byte cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (out.size() < limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}

enum class Reach { handed_over, not_listening, failed };

// A lost connection or a missing reply counts as not_listening, not as failed: the holder may be
// ending, and acquire then tries the lock again.
Reach hand_over(int dir_fd, const std::string& message) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Reach::failed;
  auto addr = socket_address(dir_fd);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Reach::not_listening;
  if (!write_all(s.get(), message)) return Reach::not_listening;
  auto reply = read_line(s.get(), std::chrono::seconds(10), 64);
  return reply && *reply == "ok" ? Reach::handed_over : Reach::not_listening;
}

}  // namespace

struct InstanceGuard::Impl {
  Fd dir;
  platform::fs::LockFile lock;
  Fd listener;
  std::thread thread;

  Impl(Fd d, platform::fs::LockFile l, Fd s) : dir(std::move(d)), lock(std::move(l)), listener(std::move(s)) {}
  ~Impl() {
    // shutdown makes the blocked accept4 fail, so serve returns, while the descriptor stays open
    // until the thread is joined. The guard must not be destroyed from within the callback, since
    // the thread would then join itself.
    if (listener) ::shutdown(listener.get(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }

  void serve(OnSecondStart callback) {
    pthread_setname_np(pthread_self(), "shell-instance");
    const uid_t me = ::getuid();
    for (;;) {
      int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      Fd conn(c);
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != me) continue;
      auto line = read_line(conn.get(), std::chrono::seconds(2), 1 << 20);
      if (!line) continue;
      auto msg = nlohmann::json::parse(*line, nullptr, false);
      // Text that is not JSON parses to a discarded value, which is no object. A missing "args" is
      // added as null by the lookup, which is no array. Both are dropped without an answer.
      if (!msg.is_object() || !msg["args"].is_array()) continue;
      std::vector<std::string> args;
      for (const auto& a : msg["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
      std::string cwd = msg.value("cwd", std::string{});
      // Handed on before the answer, so that whatever the later start's
      // user does next comes after it.
      callback(std::move(args), std::move(cwd));
      write_all(conn.get(), "ok\n");
    }
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceGuard::InstanceGuard(InstanceGuard&&) noexcept = default;
InstanceGuard& InstanceGuard::operator=(InstanceGuard&&) noexcept = default;
InstanceGuard::~InstanceGuard() = default;

std::expected<std::pair<InstanceGuard::Outcome, std::unique_ptr<InstanceGuard>>, std::string> InstanceGuard::acquire(
    const std::filesystem::path& folder, const std::vector<std::string>& args, const std::string& cwd) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected("cannot open " + folder.string() + ": " + errno_text(errno));

  nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
  // Bytes that are not UTF-8 are replaced, where dump would otherwise throw. Line feeds inside
  // strings are escaped, so the one at the end is the only one, as after
  // {"args":["prog"],"cwd":"/"}.
  const std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  const auto deadline = std::chrono::steady_clock::now() + reach_limit;
  for (;;) {
    auto locked = platform::fs::try_lock_file(folder / lock_name);
    if (!locked) return std::unexpected(locked.error().message());
    // An empty result means that another holder has the lock. The socket may be unlinked only with
    // the lock held; without it, the name could belong to a running program.
    if (*locked) {
      // A socket left by a holder that died is in the way of ours.
      ::unlinkat(dir.get(), socket_name, 0);
      Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!s) return std::unexpected("cannot make the instance socket: " + errno_text(errno));
      auto addr = socket_address(dir.get());
      // The umask belongs to the whole process, so it is narrowed just for bind, which then
      // creates the socket file without rights for group or others.
      mode_t old = ::umask(077);
      int b = ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      int bind_errno = errno;
      ::umask(old);
      if (b != 0) return std::unexpected("cannot make the instance socket: " + errno_text(bind_errno));
      if (::listen(s.get(), 16) != 0) return std::unexpected("cannot listen on the instance socket: " + errno_text(errno));
      auto impl = std::make_unique<Impl>(std::move(dir), std::move(**locked), std::move(s));
      return std::pair{Outcome::primary, std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(impl)))};
    }
    switch (hand_over(dir.get(), line)) {
      case Reach::handed_over:
        return std::pair{Outcome::handed_over, std::unique_ptr<InstanceGuard>()};
      case Reach::failed:
        return std::unexpected("cannot reach the running program: " + errno_text(errno));
      case Reach::not_listening:
        break;
    }
    // Looked at after an attempt, so at least one is made, and a hand_over begun at 9.9 seconds
    // can still wait its own ten for the reply.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string("the running program does not answer"));
    }
    // The holder is still starting, or just ended: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void InstanceGuard::listen(OnSecondStart callback) {
  // The thread keeps the address of the Impl, which stays put when the InstanceGuard is moved.
  // Call this at most once: assigning over a thread that is still joinable ends the program.
  impl_->thread = std::thread([impl = impl_.get(), cb = std::move(callback)]() mutable { impl->serve(std::move(cb)); });
}

}  // namespace platform::shell

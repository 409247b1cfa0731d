/*
 * Runs a program as a child process and talks to it over pipes, one JSON value per line. The
 * constructor forks and starts a thread that moves the child's output into buffer_, so a full pipe
 * does not hold the child up while the test is busy elsewhere. read_line cuts lines from buffer_
 * under output_mutex_; next and wait_for parse them and record them in seen_, and wait_for keeps
 * the ones it passes over in pending_. The destructor kills a child whose exit was not collected
 * and fails the test if it was seen off loopback.
 */
#include "platform/shell/testing/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/shell/testing/loopback.hpp"

extern char** environ;

namespace platform::shell::testing {

namespace {

std::mutex& children_mutex() {
  static std::mutex m;
  return m;
}

std::vector<const Child*>& live_children() {
  static std::vector<const Child*> children;
  return children;
}

}  // namespace

Child::Child(const ChildOptions& options) {
  if (const auto& failure = loopback_network_failure()) throw std::runtime_error(*failure);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once env_lines is complete: a later push_back could move the strings and
  // leave the pointers dangling.
  for (auto& l : env_lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Strings and arrays are built before fork: the test may have other threads, and the child may
  // then make just async-signal-safe calls until execve, so it must not allocate.
  std::string cwd = options.cwd ? options.cwd->string() : std::string();
  std::string err = options.stderr_file.empty() ? std::string("/dev/null") : options.stderr_file.string();

  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps these ends out of children started later, which would otherwise hold this
  // child's input open after close_stdin. The copies that dup2 makes do not carry the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err_fd < 0) throw std::runtime_error("cannot open " + err);
  // A child that died must not take the test down with it when the test
  // writes its next line: the write fails instead, and the test says why.
  static const bool pipe_signal_ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)pipe_signal_ignored;
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The kernel kills the child when the thread that forked it ends, so a Child has to be made on
    // a thread that outlives it. If the parent died before prctl, no signal would come; the
    // changed parent pid shows that case.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored in the program
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_fd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_fd);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  int stop_pipe[2];
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Both ends stay open until the thread is joined: a write to a pipe whose
  // reader is gone would end the test with SIGPIPE.
  stop_read_fd_ = stop_pipe[0];
  stop_fd_ = stop_pipe[1];
  // Started after out_fd_ and stop_read_fd_ are set, since the thread reads both without a lock.
  output_thread_ = std::thread([this] { drain_output_until(stop_read_fd_); });
  stderr_file_ = options.stderr_file;
  std::lock_guard lock(children_mutex());
  live_children().push_back(this);
}

void Child::drain_output_until(int wake) {
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the output is read, so a stop may leave output unread.
    if (r < 0 || (p[1].revents & (POLLIN | POLLHUP)) != 0) break;
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(output_mutex_);
    if (n <= 0) {
      output_ended_ = true;
      output_changed_.notify_all();
      return;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    output_changed_.notify_all();
  }
  std::lock_guard lock(output_mutex_);
  output_ended_ = true;
  output_changed_.notify_all();
}

Child::~Child() {
  {
    std::lock_guard lock(children_mutex());
    std::erase(live_children(), this);
  }
  // exit_code_ is set once wait_exit has reaped the child; the pid may then belong to another
  // process and must not be signalled.
  if (!exit_code_) {
    check_loopback();
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (output_thread_.joinable()) {
    const char stop = 0;
    while (::write(stop_fd_, &stop, 1) < 0 && errno == EINTR) {
    }
    output_thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (stop_read_fd_ >= 0) ::close(stop_read_fd_);
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (!off_loopback_.empty()) {
    std::string all;
    for (const auto& l : off_loopback_) all += "\n  " + l;
    ADD_FAILURE() << "the child " << pid_ << " was seen off loopback:" << all;
  }
}

void Child::check_loopback() {
  if (exit_code_) return;
  for (auto& l : platform::shell::testing::off_loopback(pid_)) {
    if (std::find(off_loopback_.begin(), off_loopback_.end(), l) == off_loopback_.end()) off_loopback_.push_back(l);
  }
}

void Child::send(const Json& message) {
  std::string line = message.dump() + "\n";
  std::string_view rest = line;
  // After close_stdin in_fd_ is -1 and the message is dropped silently, as it is when the child is
  // gone. The test notices by the answer that does not come.
  while (!rest.empty() && in_fd_ >= 0) {
    ssize_t n = ::write(in_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(output_mutex_);
  for (;;) {
    if (auto nl = buffer_.find('\n', taken_); nl != std::string::npos) {
      std::string line = buffer_.substr(taken_, nl - taken_);
      // With "a\nbcd\n" in the buffer, the first call returns "a" and sets taken_ to 2; 4 is not
      // more than 6, so nothing moves. The second returns "bcd" and sets taken_ to 6, and as 12 is
      // more than 6 the buffer is emptied.
      taken_ = nl + 1;
      // What was taken goes once it is most of the buffer: lines piled up
      // while the test looked elsewhere are not moved again for each one.
      if (taken_ * 2 > buffer_.size()) {
        buffer_.erase(0, taken_);
        taken_ = 0;
      }
      return line;
    }
    // Checked after the search, so whole lines that came before the end are still returned; a last
    // line without its line feed is not.
    if (output_ended_) return std::nullopt;
    if (output_changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        buffer_.find('\n', taken_) == std::string::npos) {
      return std::nullopt;
    }
  }
}

std::optional<Json> Child::next(std::chrono::milliseconds limit) {
  if (!pending_.empty()) {
    Json j = std::move(pending_.front());
    pending_.pop_front();
    return j;
  }
  auto line = read_line(limit);
  if (!line) return std::nullopt;
  Json j = Json::parse(*line, nullptr, false);
  // A line that is not JSON is kept as a JSON string, so stray output is still found in seen_.
  if (j.is_discarded()) j = *line;
  seen_.push_back(j);
  return j;
}

std::optional<Json> Child::wait_for(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Lines already read but not yet taken are looked at first.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (pred(*it)) {
      Json j = std::move(*it);
      pending_.erase(it);
      return j;
    }
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    Json j = Json::parse(*line, nullptr, false);
    if (j.is_discarded()) j = *line;
    seen_.push_back(j);
    if (pred(j)) return j;
    // Lines passed over keep their order and stay for a later next or wait_for, so a test may wait
    // for events in another order than they came.
    pending_.push_back(std::move(j));
  }
}

std::optional<Json> Child::invoke(const std::string& cmd, const Json& args, std::chrono::milliseconds limit,
                                  const std::string& window) {
  // Each call has a fresh id, so a late answer to a call that timed out is not taken for this
  // one's.
  int id = next_id_++;
  send(Json{{"type", "invoke"}, {"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}});
  auto answer = wait_for(
      [id](const Json& j) { return j.is_object() && j.value("type", "") == "answer" && j["id"] == id; }, limit);
  check_loopback();
  return answer;
}

std::string Child::thread_stacks() const {
  if (exit_code_) return "(it has ended)\n";
  // gdb attaches, prints each thread's stack and lets go; without gdb the
  // shell says so.
  const std::string command = "timeout 120 gdb -nx -batch -p " + std::to_string(pid_) +
                              " -ex 'thread apply all bt' 2>&1 | grep -v '^\\[New LWP\\|^$'";
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

std::string Child::stderr_text() const {
  if (stderr_file_.empty()) return {};
  std::string out;
  if (FILE* f = std::fopen(stderr_file_.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

std::string where_children_stand() {
  // Held while gdb looks at each child in turn, so a Child cannot be destroyed halfway through the
  // report.
  std::lock_guard lock(children_mutex());
  std::string all;
  for (const Child* c : live_children()) {
    const std::string pid = std::to_string(c->pid());
    all += "\n--- program " + pid + ", its standard error:\n" + c->stderr_text();
    all += "\n--- program " + pid + ", its threads:\n" + c->thread_stacks();
  }
  return all;
}

// Does not reap the child: exit_code_ stays empty until wait_exit collects it, or else the
// destructor does the waiting.
void Child::kill9() {
  check_loopback();
  ::kill(pid_, SIGKILL);
}

void Child::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its own status, so exit(3) is 3; a death by signal gives 128 plus the
      // number, so SIGKILL is 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (pidfd >= 0) ::close(pidfd);
      return exit_code_;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Without a process descriptor there is nothing to sleep on, so a child that still runs gives
    // an empty result after one look.
    if (left.count() <= 0 || pidfd < 0) {
      if (pidfd >= 0) ::close(pidfd);
      return std::nullopt;
    }
    // The process descriptor becomes readable when the child ends.
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

// is_object comes first because value() throws on anything else, and a line that was not JSON
// arrives here as a string.
std::function<bool(const Json&)> is_type(std::string type) {
  return [type](const Json& j) { return j.is_object() && j.value("type", "") == type; };
}
std::function<bool(const Json&)> is_event(std::string event) {
  return [event](const Json& j) {
    return j.is_object() && j.value("type", "") == "event" && j.value("event", "") == event;
  };
}
std::function<bool(const Json&)> is_window_change(std::string label, std::string change) {
  return [label, change](const Json& j) {
    return j.is_object() && j.value("type", "") == "window" && j.value("window", "") == label &&
           j.value("change", "") == change;
  };
}

}  // namespace platform::shell::testing

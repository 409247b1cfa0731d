// A program under test in a process of its own, driven through JSON lines:
// lines to its standard input, lines read back from its standard output,
// standard error kept in a file. The child dies with the test process.
//
// Children run in the test's loopback-only network (loopback.hpp). The
// sockets a child has open are checked at every answer it gives and before
// it is killed; one that is not on loopback fails the test.
//
// Waits take a limit and end as soon as the line arrives; nothing sleeps.
// Thread-compatible: one test thread drives one child. The child's output is
// read all the time by a thread of its own and kept until asked for: a child
// the test leaves alone for minutes never blocks on a full pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::shell::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct ChildOptions {
  std::vector<std::string> argv;
  // Changes to the test's own environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  // Where standard error goes; empty: a file beside nothing (discarded).
  std::filesystem::path stderr_file;
};

class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }

  // Writes one JSON line to the child's standard input.
  void send(const Json& message);
  void close_stdin();

  // The next output line, parsed (a line that is not JSON comes as a
  // string); nullopt when the limit passed or the output ended.
  std::optional<Json> next(std::chrono::milliseconds limit = 20s);
  // Reads until a line satisfies `pred`; lines passed over stay in `seen()`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 20s);
  // Sends an invocation with a fresh id and waits for its answer line.
  std::optional<Json> invoke(const std::string& cmd, const Json& args = Json::object(),
                             std::chrono::milliseconds limit = 20s, const std::string& window = "main");
  // Every line read so far.
  const std::vector<Json>& seen() const { return seen_; }

  // What of the child was seen off loopback so far (see loopback.hpp).
  const std::vector<std::string>& off_loopback() const { return off_loopback_; }
  // Looks at the child's sockets now.
  void check_loopback();

  // The stack of each of the child's threads, for a test that waited in
  // vain on a child still running.
  std::string thread_stacks() const;
  // What the child wrote to standard error so far (empty when it went
  // nowhere).
  std::string stderr_text() const;

  void kill9();
  // Sends the signal `sig` to the child.
  void signal(int sig);
  // The exit code, 128+signal for a signal, nullopt when still running at
  // the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s);

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void drain_output_until(int wake);

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  // Written to end the output thread.
  int stop_fd_ = -1;
  int stop_read_fd_ = -1;
  std::thread output_thread_;
  std::mutex output_mutex_;
  std::condition_variable output_changed_;
  // What the output thread read and nobody took yet; whether the output ended.
  std::string buffer_;
  std::size_t taken_ = 0;
  bool output_ended_ = false;
  std::vector<Json> seen_;
  std::deque<Json> pending_;
  std::optional<int> exit_code_;
  int next_id_ = 1;
  std::vector<std::string> off_loopback_;
  std::filesystem::path stderr_file_;
};

// Every child of this test process still alive: its standard error and
// where its threads stand. For a test that waited in vain on one program
// while the others (a sender, a receiver) may be the ones stuck.
std::string where_children_stand();

// A line's "type" is `type` (and, when given, its "event" is `event`).
std::function<bool(const Json&)> is_type(std::string type);
std::function<bool(const Json&)> is_event(std::string event);
std::function<bool(const Json&)> is_window_change(std::string label, std::string change);

}  // namespace platform::shell::testing

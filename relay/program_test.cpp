// lumbrel-relay as it is run: a self-made key, the URL it logs, clients through it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "relay/test_support.hpp"

extern char** environ;

namespace relay {
namespace {

using namespace testing;
using platform::crypto::Ed25519SigningKey;

// The program, its standard error read line by line.
struct Program {
  // Starts the program with the pipe's write end as its standard error. O_CLOEXEC keeps both
  // original pipe ends out of the child, while the copy made at descriptor 2 stays open there. The
  // parent then closes its own write end; otherwise line() would never see the end of the log
  // after the child exits.
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv;
    args.insert(args.begin(), RELAY_PROGRAM);
    // The pointers are taken only after the insert above, which may move the strings they point
    // into.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, RELAY_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    err = fds[0];
  }
  // Kills and reaps a program that stop() has not ended, as when an ASSERT leaves the test early.
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(err);
  }
  // The next line of its log; empty at its end.
  std::string line() {
    // Reading a byte at a time leaves everything after the newline in the pipe for the next call.
    std::string out;
    char c;
    while (::read(err, &c, 1) == 1) {
      if (c == '\n') return out;
      out.push_back(c);
    }
    return out;
  }
  // Stops it as systemd does; its exit status.
  int stop() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Marks the child as reaped, so the destructor does not signal a pid that may be in use again.
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid = -1;
  int err = -1;
};

// Blocks until a line carries the URL; empty if the log ends, or a blank line comes, before that.
std::string logged_url(Program& p) {
  const std::regex url_field("url=\"?(https://[^ \"]+)");
  for (std::string l = p.line(); !l.empty(); l = p.line()) {
    std::smatch m;
    if (std::regex_search(l, m, url_field)) return m[1];
  }
  return {};
}

TEST(RelayProgram, ServesAtTheUrlItLogsWithTheSamePinAfterARestart) {
  // The process id in the name keeps test processes running at once from sharing a key file.
  const auto dir = std::filesystem::temp_directory_path() / ("relay-program-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string();
  std::string first_pin;
  // The first run finds no key file and has to make one; the second must load that same file,
  // which the equal pins show.
  for (int run = 0; run < 2; ++run) {
    // With port 0 the system picks a free port, so the log is the only place to learn it.
    Program relay_program({"--listen", "127.0.0.1:0", "--key", key});
    const std::string url = logged_url(relay_program);
    ASSERT_FALSE(url.empty());
    auto parsed = platform::relay::parse_relay_url(url);
    ASSERT_TRUE(parsed && parsed->pin) << url;
    const std::string pin(parsed->pin->begin(), parsed->pin->end());
    if (run == 0) first_pin = pin;
    EXPECT_EQ(pin, first_pin) << "the kept key gives the same pin";

    ClientThreads threads;
    platform::relay::RelayClientOptions o;
    o.url = url;
    o.backoff_min = 20ms;
    const auto ka = Ed25519SigningKey::generate();
    const auto kb = Ed25519SigningKey::generate();
    auto a = *platform::relay::RelayClient::start(threads.executor(), ka, o);
    auto b = *platform::relay::RelayClient::start(threads.executor(), kb, o);
    ASSERT_TRUE(wait_until([&] { return a.stats().connected && b.stats().connected; }));
    ASSERT_TRUE(a.send(kb.public_key(), packet_of(500, 1)));
    auto got = threads.run(b.recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, ka.public_key());
    EXPECT_EQ(got->data, packet_of(500, 1));
    // Status 0 shows that SIGTERM was taken by the program's own wait and led to an orderly stop;
    // death by the signal would give -1.
    EXPECT_EQ(relay_program.stop(), 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace relay

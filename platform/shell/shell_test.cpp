// The shell's core and its headless backend, driven through the probe
// program exactly as a page drives the real program.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "platform/fs/testing/temp_dir.hpp"
#include "platform/shell/testing/child.hpp"

namespace platform::shell {
namespace {

using testing::Child;
using testing::ChildOptions;
using testing::is_event;
using testing::is_type;
using testing::is_window_change;
using testing::Json;

// Builds the options for starting the probe, with `extra` placed after the program's path. The
// empty optional makes Child erase PROBE_GUARD_DIR from the inherited environment, so a value set
// outside does not reach the probe; a test that wants a guard folder sets it afterwards.
ChildOptions probe(std::vector<std::string> extra = {}) {
  ChildOptions o;
  o.argv = {SHELL_PROBE};
  for (auto& a : extra) o.argv.push_back(a);
  o.env["PROBE_GUARD_DIR"] = std::nullopt;
  return o;
}

TEST(HeadlessShell, MakesItsWindowsRunsSetUpThenAnswersCalls) {
  Child c(probe());
  auto created = c.wait_for(is_window_change("main", "created"));
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["visible"], false);
  EXPECT_TRUE(c.wait_for(is_window_change("main", "shown")));
  EXPECT_TRUE(c.wait_for(is_type("ready")));

  auto a = c.invoke("echo", {{"text", "hi"}, {"onProgress", {{"$channel", 7}}}});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["ok"], true);
  EXPECT_EQ((*a)["value"], (Json{{"text", "hi"}, {"window", "main"}}));
  // Nothing is waited for here. invoke reads no further than the answer and records each line it
  // read in seen(), so finding the progress line shows that it was written before the answer. The
  // 7 is the channel number given in the arguments.
  auto progress = std::find_if(c.seen().begin(), c.seen().end(), is_type("progress"));
  ASSERT_NE(progress, c.seen().end());
  EXPECT_EQ((*progress)["channel"], 7);
  EXPECT_EQ((*progress)["message"], (Json{{"step", 1}}));
}

TEST(HeadlessShell, EveryCallGetsExactlyOneAnswer) {
  struct Case {
    std::string cmd;
    Json args;
    bool ok;
    // Compared with the answer's "value" when `ok` is true and with its "error" otherwise.
    Json value;
  };
  // Names have to match to the letter: "Echo" differs in case, and "echo " keeps its trailing
  // space, which is why its message has two spaces before "not found".
  const std::vector<Case> cases = {
      {"fail", Json::object(), false, "it failed"},
      {"drop", Json::object(), false, "the command ended without an answer"},
      {"echo", Json::object(), false,
       "invalid args `text` for command `echo`: command echo missing required key text"},
      {"echo", {{"text", 5}}, false,
       "invalid args `text` for command `echo`: invalid type: integer `5`, expected a string"},
      {"Echo", Json::object(), false, "Command Echo not found"},
      {"echo ", Json::object(), false, "Command echo  not found"},
      {"plugin:probe|ping", Json::object(), true, "pong"},
      {"plugin:other|ping", Json::object(), false, "Command plugin:other|ping not found"},
  };
  Child c(probe());
  ASSERT_TRUE(c.wait_for(is_type("ready")));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cmd);
    auto a = c.invoke(k.cmd, k.args);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["ok"], k.ok);
    EXPECT_EQ(k.ok ? (*a)["value"] : (*a)["error"], k.value);
  }
  // Exactly one answer per call, the probe's own count call included.
  auto n = c.invoke("count");
  ASSERT_TRUE(n);
  // seen() still holds the lines that invoke has taken, so this counts from the program's start:
  // eight cases and the count call make nine. A second answer to an earlier call would show if it
  // came before the count's.
  std::size_t answers = 0;
  for (const auto& l : c.seen()) answers += is_type("answer")(l) ? 1 : 0;
  EXPECT_EQ(answers, cases.size() + 1);
}

TEST(HeadlessShell, ClosingAndExitingArePreventable) {
  Child c(probe());
  ASSERT_TRUE(c.wait_for(is_type("ready")));
  c.send(Json{{"type", "close"}, {"window", "main"}});
  EXPECT_TRUE(c.wait_for(is_window_change("main", "minimized")));
  c.send(Json{{"type", "exit_request"}, {"code", 0}});
  EXPECT_TRUE(c.wait_for(is_event("exit-prevented")));
  auto alive = c.invoke("count");
  EXPECT_TRUE(alive && (*alive)["ok"] == true);

  // An exit the program allows passes, with its code.
  c.invoke("allow_exit");
  // The result of allow_exit is not looked at. If invoke read past the exit line, that line lies
  // among the pending ones, where wait_for looks first.
  auto bye = c.wait_for(is_type("exit"));
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["code"], 3);
  EXPECT_EQ(c.wait_exit(), 3);
}

TEST(HeadlessShell, ASignalAsksTheProgramToEndAndASecondEndsItAtOnce) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Child c(probe());
    ASSERT_TRUE(c.wait_for(is_type("ready")));
    c.signal(sig);
    EXPECT_TRUE(c.wait_for(is_event("ending")));
    // The program stops in order meanwhile: it still answers.
    auto alive = c.invoke("count");
    EXPECT_TRUE(alive && (*alive)["ok"] == true);
    c.signal(sig == SIGTERM ? SIGINT : SIGTERM);
    // wait_exit reports a death by signal as 128 plus its number. SIGTERM first means SIGINT
    // second and 128 + 2 = 130; for the other two it is 128 + 15 = 143.
    EXPECT_EQ(c.wait_exit(), 128 + (sig == SIGTERM ? SIGINT : SIGTERM));
  }
}

TEST(HeadlessShell, ClipboardComesFromTheDrivingSide) {
  Child c(probe());
  ASSERT_TRUE(c.wait_for(is_type("ready")));
  auto empty = c.invoke("read_clipboard");
  EXPECT_EQ((*empty)["value"], nullptr);
  // The text has to come back with its spaces and line feed untouched. On the pipe the line feed
  // is escaped within the JSON string, so the message remains one line.
  c.send(Json{{"type", "clipboard"}, {"text", " a link \n"}});
  EXPECT_EQ((*c.invoke("read_clipboard"))["value"], " a link \n");
  c.send(Json{{"type", "clipboard"}, {"fail", "no clipboard"}});
  EXPECT_EQ((*c.invoke("read_clipboard"))["error"], "no clipboard");
}

TEST(HeadlessShell, ALineOfTheWrongShapeIsAnsweredAndTheProgramGoesOn) {
  // Each line has a field of the wrong kind. 1.5 and 1LL << 40 are numbers, yet refused as exit
  // codes: the first is no integer, and the second, 1099511627776, does not fit in 32 bits.
  const std::vector<Json> lines = {
      {{"type", "message"}, {"ok", "yes"}},
      {{"type", "exit_request"}, {"code", "soon"}},
      {{"type", "exit_request"}, {"code", 1.5}},
      {{"type", "exit_request"}, {"code", 1LL << 40}},
      {{"type", "pick"}, {"cancel", 3}},
      {{"type", "pick"}, {"paths", {"/a", 7}}},
      {{"type", "pick"}, {"paths", "/a"}},
      {{"type", "clipboard"}, {"text", 5}},
      {{"type", "clipboard"}, {"fail", Json::array()}},
      {{"type", "opener"}, {"fail", false}},
      {{"type", "close"}, {"window", 1}},
      {{"type", "tray_click"}, {"item", Json::object()}},
      {{"type", "invoke"}, {"cmd", "count"}, {"window", 2}},
  };
  Child c(probe());
  ASSERT_TRUE(c.wait_for(is_type("ready")));
  c.send(Json{{"type", "clipboard"}, {"text", "kept"}});
  for (const Json& line : lines) {
    SCOPED_TRACE(line.dump());
    c.send(line);
    auto bad = c.wait_for(is_type("bad_line"));
    ASSERT_TRUE(bad);
    EXPECT_NE((*bad)["error"].get<std::string>().find("has the wrong type"), std::string::npos);
    auto alive = c.invoke("count");
    ASSERT_TRUE(alive);
    EXPECT_EQ((*alive)["ok"], true);
  }
  // The refused clipboard line changed nothing.
  EXPECT_EQ((*c.invoke("read_clipboard"))["value"], "kept");
  // Nothing of a refused exit request reached the program.
  EXPECT_EQ(std::count_if(c.seen().begin(), c.seen().end(), is_event("exit-prevented")), 0);
}

TEST(HeadlessShell, AFailingSetUpEndsAbnormally) {
  platform::fs::testing::TempDir dir;
  ChildOptions o = probe({"--fail-setup"});
  // Child sends standard error to /dev/null unless a file is named. The file is read after
  // wait_exit, when the program can write no more to it.
  o.stderr_file = dir / "err";
  Child c(o);
  EXPECT_EQ(c.wait_exit(), 101);
  std::ifstream in(dir / "err");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "Failed to setup app: error encountered during setup hook: the probe was told to fail\n");
}

TEST(HeadlessShell, ASecondStartHandsItsArgumentsToTheFirst) {
  platform::fs::testing::TempDir dir;
  ChildOptions o = probe();
  o.env["PROBE_GUARD_DIR"] = dir.path().string();
  Child first(o);
  ASSERT_TRUE(first.wait_for(is_type("ready")));

  ChildOptions again = o;
  again.argv.push_back("--again");
  Child second(again);
  EXPECT_EQ(second.wait_exit(), 0);
  auto got = first.wait_for(is_event("second-start"));
  ASSERT_TRUE(got);
  // The payload is the whole argument list, program path included. Two plain strings in braces
  // make a JSON array, not an object.
  EXPECT_EQ((*got)["payload"], (Json{SHELL_PROBE, "--again"}));

  // After the first is killed, the next start runs by itself.
  first.kill9();
  // Waiting for the end makes sure that the killed program no longer holds the lock when the third
  // one starts.
  first.wait_exit();
  Child third(o);
  EXPECT_TRUE(third.wait_for(is_type("ready")));
}

}  // namespace
}  // namespace platform::shell

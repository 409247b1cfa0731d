/*
 * Checks log events from the formatted line up to process-wide installation. Formatting and
 * environment tests build a Subscriber directly over a MemorySink, which leaves the process's
 * subscriber alone. Macro tests swap that subscriber through CaptureLog and read back what the
 * call sites wrote, so a capture must outlive the events it checks. Installing works once per
 * process, so that test runs in a child which reports through its exit code.
 */
#include "platform/log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/error/io_error.hpp"
#include "platform/log/testing/capture.hpp"

namespace platform::log {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CaptureLog;

constexpr std::string_view target = "lumbrel_core::share::files_keeper::keeper";

// The returned lookup owns the map, so it outlives the caller's variable. A missing name gives
// nullopt and a name set to "" gives an empty string, which keeps unset and empty apart.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LogLine, ShowsLevelTargetMessageAndFields) {
  const Subscriber sub(Filter::parse("trace"), std::make_shared<MemorySink>(), false);
  const platform::error::IoError err = platform::error::IoError::from_errno(ENOENT);
  const std::vector<Field> fields = {{"error", err}, {"path", std::filesystem::path("/tmp/a b")},
                                     {"bytes", std::uint64_t{42}}, {"giving_way", true}, {"name", "plain"}};
  const std::string line = sub.format(Level::Warn, target, nullptr, "could not read", fields);
  // 2025-01-31T09:15:02.123456Z  WARN target: message fields
  ASSERT_GE(line.size(), 28u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[26], 'Z');
  // Offset 27 is the first character after the Z. The error and the path are quoted because they
  // contain spaces, while 42, true and plain stay bare.
  EXPECT_EQ(line.substr(27),
            std::string("  WARN ") + std::string(target) +
                ": could not read error=\"No such file or directory (os error 2)\" path=\"/tmp/a b\" "
                "bytes=42 giving_way=true name=plain");
}

TEST(LogLine, ShowsSpansOutermostFirst) {
  const Subscriber sub(Filter::parse("trace"), std::make_shared<MemorySink>(), false);
  const Span serve("lumbrel_app::serving", "serve", {{"coffer", "ab12"}});
  const Span pass = serve.child(target, "pass");
  const std::string line = sub.format(Level::Info, target, &pass, "done", {});
  EXPECT_THAT(line, EndsWith(std::string(target) + ": serve{coffer=ab12}:pass: done"));
}

TEST(LogLine, NeverBreaksTheLine) {
  const Subscriber sub(Filter::parse("trace"), std::make_shared<MemorySink>(), false);
  const std::vector<Field> fields = {{"path", "/x\nFAKE  ERROR line"}, {"empty", ""}};
  const std::string line = sub.format(Level::Error, target, nullptr, "two\nlines", fields);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Escaping turns each line feed into a backslash and an n, so one event stays one line. The
  // message is escaped but not quoted, the path is both, and an empty value still shows as a pair
  // of quotes.
  EXPECT_THAT(line, EndsWith("two\\nlines path=\"/x\\nFAKE  ERROR line\" empty=\"\""));
}

TEST(LogColour, FollowsNoColorAndTheTerminal) {
  struct Case {
    std::optional<std::string> no_color;
    bool terminal;
    bool colour;
  };
  // What NO_COLOR says does not matter, just whether it is non-empty: "" keeps colour, while
  // "false" turns it off as "1" does. Without a terminal there is no colour even when it is unset.
  for (const Case& c : {Case{std::nullopt, true, true}, Case{"", true, true}, Case{"1", true, false},
                        Case{"false", true, false}, Case{std::nullopt, false, false}}) {
    std::map<std::string, std::string> vars;
    if (c.no_color) vars["NO_COLOR"] = *c.no_color;
    auto sink = std::make_shared<MemorySink>();
    const Subscriber sub = Subscriber::from_env(env_of(vars), sink, c.terminal);
    EXPECT_EQ(sub.colour(), c.colour);
    sub.write(Level::Error, target, nullptr, "boom", {});
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_EQ(sink->lines()[0].find("\x1b["), c.colour ? 0u : std::string::npos);
  }
}

TEST(LogFromEnv, ReadsTheFilterAndNotesEachSkippedDirective) {
  auto sink = std::make_shared<MemorySink>();
  const Subscriber sub = Subscriber::from_env(env_of({{"LUMBREL_LOG", "nonsense=loud,[x{=}]"}}), sink, false);
  // The comma splits the text into two directives, neither readable, so from_env has already
  // written two notes in that order before any event.
  ASSERT_EQ(sink->lines().size(), 2u);
  EXPECT_THAT(sink->lines()[0], HasSubstr("LUMBREL_LOG: skipped the log directive \"nonsense=loud\""));
  EXPECT_THAT(sink->lines()[1], HasSubstr("\"[x{=}]\""));
  // Only unreadable directives: ERROR only.
  EXPECT_TRUE(sub.enabled(Level::Error, target, nullptr));
  EXPECT_FALSE(sub.enabled(Level::Warn, target, nullptr));

  const Subscriber unset = Subscriber::from_env(env_of({}), sink, false);
  EXPECT_TRUE(unset.enabled(Level::Error, target, nullptr));
  EXPECT_FALSE(unset.enabled(Level::Warn, target, nullptr));

  const Subscriber warn = Subscriber::from_env(env_of({{"LUMBREL_LOG", "warn"}}), sink, false);
  EXPECT_TRUE(warn.enabled(Level::Warn, target, nullptr));
  EXPECT_FALSE(warn.enabled(Level::Info, target, nullptr));
  EXPECT_EQ(sink->lines().size(), 2u);
}

// Tests calling this share the two static call sites inside it and their cached verdicts. A
// verdict cached under an earlier capture must therefore lapse when the subscriber changes.
void log_warn_and_error() {
  LOG_WARN(target, "a warning", {{"path", "/x"}});
  LOG_ERROR(target, "an error");
}

TEST(LogMacros, UnsetOrEmptyFilterWritesErrorsOnly) {
  CaptureLog log("");
  log_warn_and_error();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("ERROR lumbrel_core::share::files_keeper::keeper: an error"));
}

TEST(LogMacros, WarnDirectiveWritesWarnAndErrorOnly) {
  CaptureLog log("warn");
  log_warn_and_error();
  LOG_INFO(target, "info");
  LOG_DEBUG(target, "debug");
  LOG_TRACE(target, "trace");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(log.lines()[0], HasSubstr(" WARN lumbrel_core::share::files_keeper::keeper: a warning path=/x"));
}

TEST(LogMacros, DisabledEventsBuildNoFields) {
  CaptureLog log("warn");
  int built = 0;
  const auto costly = [&] {
    ++built;
    return std::string("x");
  };
  // The fields land inside the macro's if, so costly() runs when the event passes and not before:
  // the counter stays 0 here and becomes 1 at the warning.
  LOG_DEBUG(target, "not shown", {{"value", costly()}});
  EXPECT_EQ(built, 0);
  LOG_WARN(target, "shown", {{"value", costly()}});
  EXPECT_EQ(built, 1);
}

TEST(LogMacros, ACallSiteFollowsTheSubscriberInPlace) {
  {
    CaptureLog quiet("error");
    log_warn_and_error();
    EXPECT_EQ(quiet.count("a warning"), 0u);
  }
  {
    CaptureLog loud("lumbrel_core=warn");
    log_warn_and_error();
    EXPECT_EQ(loud.count("a warning"), 1u);
    // Nested capture, then back.
    {
      // The target begins with lumbrel_core, so a filter naming just quay_blobs stops even the
      // error. Once this capture ends, loud receives events again and its count goes from 1 to 2.
      CaptureLog other("quay_blobs=trace");
      log_warn_and_error();
      EXPECT_TRUE(other.lines().empty());
    }
    log_warn_and_error();
    EXPECT_EQ(loud.count("a warning"), 2u);
  }
}

TEST(LogMacros, SpansOpenUpWhatRunsInsideThem) {
  // The general threshold is WARN, but a serve span whose coffer matches ab.* lowers it to DEBUG
  // for itself and its children. With ab12 matching and cd34 not, three of the five events below
  // are written.
  CaptureLog log("warn,[serve{coffer=ab.*}]=debug");
  const Span ours("lumbrel_app::serving", "serve", {{"coffer", "ab12"}});
  const Span theirs("lumbrel_app::serving", "serve", {{"coffer", "cd34"}});
  const Span inner = ours.child(target, "pass");
  LOG_DEBUG_IN(ours, target, "in ours");
  LOG_DEBUG_IN(&inner, target, "in inner");
  LOG_DEBUG_IN(theirs, target, "in theirs");
  LOG_DEBUG(target, "outside");
  LOG_WARN_IN(theirs, target, "warn in theirs", {{"n", 1}});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("serve{coffer=ab12}: in ours"));
  EXPECT_THAT(lines[1], HasSubstr("serve{coffer=ab12}:pass: in inner"));
  EXPECT_THAT(lines[2], HasSubstr("serve{coffer=cd34}: warn in theirs n=1"));
}

TEST(LogMacros, RunTimeLevelsGoThroughEvent) {
  CaptureLog log("info");
  event(Level::Info, target, nullptr, "shown", {{"k", 1}});
  event(Level::Debug, target, nullptr, "hidden");
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains("shown k=1"));
}

// In a child process, since the process's subscriber can be installed once only.
void install_twice() {
  auto sink = std::make_shared<MemorySink>();
  // Each step has its own exit code, so a failing child shows which one broke: 2 for the first
  // install, 3 for the second, 4 for install_default, 5 for the line count.
  if (!install(Subscriber(Filter::parse("info"), sink, false)).has_value()) std::exit(2);
  LOG_INFO(target, "after install");
  const auto again = install(Subscriber(Filter::parse("info"), sink, false));
  if (again.has_value() || again.error().message() != "a global log subscriber is already installed") std::exit(3);
  if (install_default().has_value()) std::exit(4);
  // The first one stays.
  LOG_INFO(target, "still there");
  std::exit(sink->lines().size() == 2 ? 0 : 5);
}

TEST(LogInstall, WorksOnceOnly) {
  // The threadsafe style runs the test binary afresh for the child, so the install there starts
  // from a clean process and leaves this one untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(install_twice(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::log

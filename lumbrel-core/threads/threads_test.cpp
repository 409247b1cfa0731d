/*
 * Checks the worker count rule on an in-memory environment, then once through the overload that
 * changes the real process environment. The cases cover an absent, a valid and an invalid
 * variable, looking at both the returned count and what was written.
 */
#include "lumbrel-core/threads/threads.hpp"

#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumbrel_core::threads {
namespace {

class FakeEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view name, std::string_view value) override {
    vars[std::string(name)] = std::string(value);
    ++sets;
  }
  std::map<std::string, std::string> vars;
  // Counts writes, so a test can tell a value left alone from one overwritten with the same text.
  int sets = 0;
};

constexpr const char* var = "LUMBREL_WORKER_THREADS";

TEST(WorkerThreadCount, AbsentVariableIsSetFromTheProcessorCount) {
  struct Case {
    std::size_t processors;
    std::string written;
    std::size_t result;
  };
  // 6 and 9 show the two caps apart: 6 is written in full but returns 4, and 9 is the first count
  // cut to 8.
  for (const Case& c : {Case{16, "8", 4}, Case{2, "2", 2}, Case{0, "1", 1}, Case{1, "1", 1}, Case{6, "6", 4},
                        Case{9, "8", 4}}) {
    FakeEnvironment env;
    EXPECT_EQ(worker_thread_count(c.processors, env), c.result) << c.processors;
    EXPECT_EQ(env.vars.at(var), c.written) << c.processors;
  }
}

TEST(WorkerThreadCount, ValidValuesAreLeftUntouched) {
  // "99999" stays although it is above 8: the cap applies to the default, not to a value already
  // set.
  for (const std::string& v : std::vector<std::string>{" 12 ", "+3", "12", "1", "\t7\n", "99999"}) {
    FakeEnvironment env;
    env.vars[var] = v;
    EXPECT_EQ(worker_thread_count(16, env), 4u) << v;
    EXPECT_EQ(worker_thread_count(3, env), 3u) << v;
    EXPECT_EQ(env.vars.at(var), v);
    EXPECT_EQ(env.sets, 0) << v;
  }
}

TEST(WorkerThreadCount, InvalidValuesAreReplaced) {
  for (const std::string& v : std::vector<std::string>{"0", "-3", "abc", "", "+", "-", " ", "3x", "+-3", "1 2",
                              "99999999999999999999999", std::string("4\xff"), std::string("\xc3\x28")}) {
    FakeEnvironment env;
    env.vars[var] = v;
    EXPECT_EQ(worker_thread_count(16, env), 4u) << v;
    EXPECT_EQ(env.vars.at(var), "8") << v;
    // A fresh environment is needed, because the call above has already replaced the bad value in
    // the first one with a valid "8".
    FakeEnvironment small;
    small.vars[var] = v;
    EXPECT_EQ(worker_thread_count(2, small), 2u) << v;
    EXPECT_EQ(small.vars.at(var), "2") << v;
  }
}

TEST(WorkerThreadCount, RealEntryPointSetsTheProcessVariable) {
  unsetenv(var);
  const std::size_t n = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(worker_thread_count(), std::min<std::size_t>(n, 4));
  const char* set = std::getenv(var);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(std::string(set), std::to_string(std::min<std::size_t>(n, 8)));
  // Leaves the variable absent for whatever else runs in this process.
  unsetenv(var);
}

}  // namespace
}  // namespace lumbrel_core::threads

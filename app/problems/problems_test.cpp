/*
 * Drives set_problem through an app built on a fake backend, counting emitted events and captured
 * log lines, then checks the exact JSON of each kind of problem. The fixture gives each test a
 * fresh Problems, so event counts start from zero.
 */
#include "app/problems/problems.hpp"

#include <gtest/gtest.h>

#include "platform/log/testing/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/testing/fake_backend.hpp"

namespace lumbrel_app::problems {
namespace {

using platform::shell::testing::FakeBackend;

struct ProblemsTest : ::testing::Test {
  ProblemsTest() {
    platform::shell::Builder b(platform::shell::Config{}, rt.handle());
    b.manage(std::make_shared<Problems>());
    auto owned = std::make_unique<FakeBackend>();
    // The raw pointer is taken before ownership moves into the app, because the tests still need
    // to count events on the backend.
    fake = owned.get();
    app.emplace(b.build_for_tests(std::move(owned)));
  }
  // Declared before app, so it is destroyed after it.
  platform::runtime::Runtime rt;
  FakeBackend* fake = nullptr;
  std::optional<platform::shell::AppHandle> app;
};

// The same id on every call, so the steps and the final lookup share one key.
CofferId some_coffer() { return *CofferId::from_hex(std::string(64, 'a')); }

TEST_F(ProblemsTest, OnlyChangesAreAnnouncedWhileEveryFailureIsLogged) {
  platform::log::testing::CaptureLog log("warn");
  struct Step {
    ProblemKey key;
    Problem problem;
    std::size_t events_after;
  };
  // events_after is a running total: the second "disk full" leaves it at 1, and "disk gone" raises
  // it to 2.
  const std::vector<Step> steps = {
      {std::nullopt, Cleared{}, 0},            // nothing to dismiss
      {std::nullopt, Failed{"disk full"}, 1},
      {std::nullopt, Failed{"disk full"}, 1},  // the same again: logged, not announced
      {std::nullopt, Failed{"disk gone"}, 2},
      {some_coffer(), Ejected{}, 3},
      {some_coffer(), Ejected{}, 3},
      {some_coffer(), SeenSlowly{}, 4},
      {std::nullopt, Cleared{}, 5},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    set_problem(*app, steps[i].key, steps[i].problem);
    EXPECT_EQ(fake->count("problems-changed"), steps[i].events_after) << "step " << i;
  }
  // Three Failed steps give three lines, though only two of them emitted an event.
  EXPECT_EQ(log.count("a problem shown in the window"), 3u);
  // The application's key and a coffer's never meet.
  auto& problems = app->state<Problems>();
  EXPECT_EQ(problem_for(problems, std::nullopt), std::nullopt);
  // The last step cleared only the application's key, so the coffer keeps its latest problem,
  // which replaced Ejected.
  EXPECT_EQ(problem_for(problems, some_coffer()), Problem(SeenSlowly{}));
}

TEST(ProblemJson, TaggedByKind) {
  EXPECT_EQ(ser_problem(Problem(Failed{"x"})).dump(), R"({"kind":"failed","message":"x"})");
  EXPECT_EQ(ser_problem(Problem(Ejected{})).dump(), R"({"kind":"ejected"})");
  EXPECT_EQ(ser_problem(Problem(SeenSlowly{})).dump(), R"({"kind":"seen_slowly"})");
  EXPECT_EQ(ser_problem(Problem(Cleared{})).dump(), R"({"kind":"cleared"})");
  EXPECT_EQ(ser_problem(std::optional<Problem>()).dump(), "null");
  Json view = Json::object();
  ser_field_problem(view, std::nullopt);
  ser_field_receiving(view, {"b", "a"});
  EXPECT_EQ(view.dump(), R"({"problem":null,"receiving":["b","a"]})");
}

}  // namespace
}  // namespace lumbrel_app::problems

/*
 * Runs the choice step against a real store from the app fixture and reads the saved list back, so
 * each test sees both the answer and what was kept.
 */
#include "app/receiving/choice/choice.hpp"

#include <gtest/gtest.h>

#include "app/receiving/words/received_words.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::receiving::choice {
namespace {

using lumbrel_app::testing::AppFixture;
using lumbrel_app::testing::fresh_coffer_id;

// Starts paused and with "old" already saved; a refused choice can then be seen to leave it
// untouched.
struct Choice : ::testing::Test {
  Choice() {
    lumbrel_core::store::JoinedCoffer c;
    c.coffer_id = id;
    c.output_dir = f.data_dir / "got";
    c.kind = lumbrel_core::store::CofferKind::App;
    c.paused = true;
    EXPECT_TRUE(f.state->store->insert_joined_coffer(c));
    EXPECT_TRUE(f.state->store->set_left_out(id, std::vector<std::string>{"old"}));
  }
  std::vector<std::string> saved() { return *f.state->store->list_left_out(id); }
  AppFixture f;
  lumbrel_core::base::CofferId id = fresh_coffer_id();
};

TEST_F(Choice, PathsThatAreNotPlainAreRefusedAndTheOldChoiceStays) {
  for (const std::string bad : {"a/b/c", "a//b", "./a", "a/..", "a\\b", "a\tb", ""}) {
    // The good path goes along with the bad one to show that a single bad path refuses the whole
    // list.
    auto r = choose_what_to_get_step(*f.state->store, id, {"fine", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(received_error_words(r.error()), choice_refused) << bad;
    EXPECT_EQ(saved(), std::vector<std::string>{"old"}) << bad;
  }
}

TEST_F(Choice, APausedCofferKeepsItsPauseAndGetsTheNewChoice) {
  // Given unsorted and with "b" twice, the choice reads back sorted and without the repeat.
  auto r = choose_what_to_get_step(*f.state->store, id, {"b", "a/x", "b"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(saved(), (std::vector<std::string>{"a/x", "b"}));
  ASSERT_TRUE(choose_what_to_get_step(*f.state->store, id, {}));
  EXPECT_TRUE(saved().empty());
}

TEST_F(Choice, ACofferNotReceivedHereReadsSo) {
  auto r = choose_what_to_get_step(*f.state->store, fresh_coffer_id(), {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(received_error_words(r.error()), not_received_sentence);
}

TEST_F(Choice, ARunningCofferWithoutItsLinkIsToldSoAndTheChoiceIsSaved) {
  // Lifting the pause makes the step go on to the link, which the fixture never saved. The failure
  // therefore comes after the save.
  ASSERT_TRUE(f.state->store->update_joined_coffer(id, {lumbrel_core::store::JoinedChange::Paused{false}}));
  auto r = choose_what_to_get_step(*f.state->store, id, {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(saved(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace lumbrel_app::receiving::choice

/*
 * Checks which owned coffers the accessors let through, using one store with two ordinary coffers,
 * one of the Cli kind and one being removed. Listing, reading a row and running work on a row must
 * agree on the same two.
 */
#include "app/state/app_state.hpp"

#include <gtest/gtest.h>

#include "app/testing/fakes.hpp"

namespace lumbrel_app::state {
namespace {

using lumbrel_core::store::CofferKind;

TEST(OwnedCofferAccess, OnlyTheAppsOwnCoffersThatAreNotBeingRemoved) {
  testing::AppFixture f;
  EXPECT_TRUE(f.run(load_owned_coffers(*f.state))->empty());
  auto first = f.add_owned("first");
  auto tool = f.add_owned("by the tool", true, CofferKind::Cli);
  auto going = f.add_owned("going");
  auto second = f.add_owned("second");
  ASSERT_TRUE(f.state->store->set_removing(going.coffer_id));

  auto listed = f.run(load_owned_coffers(*f.state));
  ASSERT_TRUE(listed);
  std::vector<CofferId> ids;
  for (const auto& c : *listed) ids.push_back(c.coffer_id);
  // Made in the same millisecond: in the byte order of their ids.
  std::vector<CofferId> want = {first.coffer_id, second.coffer_id};
  // The expected ids are sorted as the store breaks ties, since fresh ids have no fixed order.
  std::sort(want.begin(), want.end(), [](const CofferId& a, const CofferId& b) { return a.bytes() < b.bytes(); });
  EXPECT_EQ(ids, want);

  EXPECT_TRUE(f.run(with_owned_coffer(*f.state, first.coffer_id)));
  // Wrong kind, being removed and never stored are three different reasons, yet the caller gets
  // the same words for each.
  for (const auto& id : {tool.coffer_id, going.coffer_id, testing::fresh_coffer_id()}) {
    auto refused = f.run(with_owned_coffer(*f.state, id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "that coffer is not on this device any more");
  }
  auto name = f.run(with_owned_coffer(*f.state, first.coffer_id, [](OwnedCoffer& row) {
    return std::expected<std::string, AppError>(row.name);
  }));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "first");
  // The refusal comes before the work, so the lambda's name is not returned for a coffer being
  // removed.
  auto gone = f.run(with_owned_coffer(*f.state, going.coffer_id, [](OwnedCoffer& row) {
    return std::expected<std::string, AppError>(row.name);
  }));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().full_text(), "that coffer is not on this device any more");
  EXPECT_TRUE(f.run(set_sharing_wanted(*f.state, first.coffer_id, false)));
  EXPECT_FALSE(f.run(with_owned_coffer(*f.state, first.coffer_id))->sharing_wanted);
  // The setter does not read the row first, so the refusal here is the store's own and its words
  // differ from those above.
  auto missing = f.run(set_sharing_wanted(*f.state, going.coffer_id, true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_text(), "this coffer is not in the database");
}

}  // namespace
}  // namespace lumbrel_app::state

/*
 * Checks four refusals of record_waiting_link that come before it writes anything. All four share
 * one store, so the counts at the end cover them together.
 */
#include "app/receiving/commands/waiting_link.hpp"

#include <gtest/gtest.h>

#include "app/receiving/testing/sample_ticket.hpp"
#include "app/testing/fakes.hpp"
#include "app/words/words.hpp"

namespace lumbrel_app::receiving::commands {
namespace {

using lumbrel_app::testing::AppFixture;

// Success becomes "recorded", which equals none of the expected texts, so a call that wrongly
// succeeds fails its comparison.
std::string words_of(const std::expected<lumbrel_core::locks::LockFileGuard, error::AppError>& r) {
  return r ? std::string("recorded") : words::receive_error_words(r.error());
}

TEST(RecordWaitingLink, RefusalsWriteNothing) {
  AppFixture f;
  auto& store = *f.state->store;

  auto own = testing::sample_ticket();
  own.coffer_id = f.add_owned("Mine").coffer_id;
  EXPECT_EQ(words_of(record_waiting_link(f.data_dir, store, own, 5)), "This is one of your own coffers (\u201cMine\u201d).");

  auto waited = testing::sample_ticket();
  ASSERT_TRUE(store.add_waiting_link(waited.coffer_id, 1));
  EXPECT_EQ(words_of(record_waiting_link(f.data_dir, store, waited, 5)),
            "Lumbrel is already waiting for this coffer's sender.");

  auto by_cli = testing::sample_ticket();
  lumbrel_core::store::JoinedCoffer row;
  row.coffer_id = by_cli.coffer_id;
  row.output_dir = f.data_dir / "cli";
  // The refusal rests on the row being there; record_waiting_link does not look at its kind.
  row.kind = lumbrel_core::store::CofferKind::Cli;
  ASSERT_TRUE(store.insert_joined_coffer(row));
  EXPECT_EQ(words_of(record_waiting_link(f.data_dir, store, by_cli, 5)), received_with_command_line);

  auto locked = testing::sample_ticket();
  // Held until the test ends, so both tries inside the call find the lock taken.
  auto held = lumbrel_core::locks::take_download_lock(f.data_dir, locked.coffer_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(words_of(record_waiting_link(f.data_dir, store, locked, 5)), lock_held_try_again);

  auto links = store.list_waiting_links();
  ASSERT_TRUE(links);
  // The one link is the test's own from above.
  EXPECT_EQ(links->size(), 1u);
  // No device record means that no call got as far as ensure_device_set_up.
  EXPECT_FALSE(*store.get_device());
}

}  // namespace
}  // namespace lumbrel_app::receiving::commands

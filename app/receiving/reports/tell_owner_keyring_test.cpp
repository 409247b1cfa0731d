// Telling an owner of a pause or a forget, over a real keyring; started by
// platform/secrets/testing/with_keyring.sh.
#include "app/receiving/reports/tell_owner.hpp"

#include <gtest/gtest.h>


#include "app/keys/keys.hpp"
#include "app/receiving/link/received_link.hpp"
#include "app/receiving/testing/sample_ticket.hpp"
#include "app/testing/fakes.hpp"
#include "app/testing/keyring.hpp"
#include "lumbrel-core/keys/reader_key.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_app::receiving::reports {
namespace {

// Must match the text logged in tell_owner.cpp word for word: if the two drift apart, the test
// that expects no such line would pass without checking anything.
constexpr std::string_view not_told = "the owner was not told of a pause or a forget";

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

// Each test gets its own app state and ticket, and is skipped where no keyring is available. The
// device's secrets are set up before the test body, since both secrets and the code under test
// open them.
struct TellOwner : ::testing::Test {
  lumbrel_app::testing::AppFixture f;
  lumbrel_core::ticket::Ticket ticket = receiving::testing::sample_ticket();
  void SetUp() override {
    if (!have_keyring()) GTEST_SKIP() << keyring_needed;
    ASSERT_TRUE(keys::ensure_device_set_up(*f.state->store, f.data_dir));
    // An owner nobody answers for: a closed port on this computer.
    ticket.hints = {lumbrel_core::ticket::address_hint::Ipv4{{127, 0, 0, 1}, 9}};
  }
  std::unique_ptr<lumbrel_core::keys::KeyStore> secrets() {
    auto s = keys::open_device_secrets(*f.state->store);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
};

// Covers two ways the set-up can come back empty: first a saved link without a reader key, then a
// reader key without a saved link.
TEST_F(TellOwner, WithoutAReaderKeyOrASavedLinkNothingIsTriedOrLogged) {
  platform::log::testing::CaptureLog log("debug");
  ASSERT_TRUE(link::save_received_link(*secrets(), ticket));
  f.run(tell_owner_pause_or_forget(*f.app, ticket.coffer_id, Told::paused));

  // This ticket needs a coffer id of its own; with the first one's, the link saved above and this
  // key would complete the set-up.
  auto other = receiving::testing::sample_ticket();
  ASSERT_TRUE(lumbrel_core::keys::ensure_reader_key(*secrets(), other.coffer_id));
  f.run(tell_owner_pause_or_forget(*f.app, other.coffer_id, Told::forgotten));
  // The failure line is logged at debug, the level captured here, so its absence shows that no
  // send was tried and failed.
  EXPECT_FALSE(log.contains(not_told));
}

TEST_F(TellOwner, AnOwnerAwayIsGivenUpAfterThreeSeconds) {
  platform::log::testing::CaptureLog log("debug");
  ASSERT_TRUE(link::save_received_link(*secrets(), ticket));
  ASSERT_TRUE(lumbrel_core::keys::ensure_reader_key(*secrets(), ticket.coffer_id));
  // With link, key and row all in place, the set-up succeeds and the call goes on to dial the
  // closed port.
  lumbrel_core::store::JoinedCoffer row;
  row.coffer_id = ticket.coffer_id;
  row.output_dir = f.dir / "in";
  row.kind = lumbrel_core::store::CofferKind::App;
  ASSERT_TRUE(f.state->store->insert_joined_coffer(row));
  const auto began = std::chrono::steady_clock::now();
  f.run(tell_owner_pause_or_forget(*f.app, ticket.coffer_id, Told::paused));
  // The 10 s bound is loose on purpose: the send itself may take 3 s, and the reads, the bind and
  // the close come on top.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  // Exactly one line: the attempt was made, given up and not repeated.
  EXPECT_EQ(log.count(not_told), 1u);
}

}  // namespace
}  // namespace lumbrel_app::receiving::reports

/*
 * Checks saving and loading against an in-memory key store, with peek to see the stored bytes and
 * put to plant bad ones. The cases are a round trip, an entry that is absent or unreadable, a
 * ticket the encoder refuses, and a copy that must not follow its source.
 */
#include "app/receiving/link/received_link.hpp"

#include <gtest/gtest.h>

#include "app/receiving/testing/sample_ticket.hpp"
#include "lumbrel-core/keys/testing/memory_key_store.hpp"

namespace lumbrel_app::receiving::link {
namespace {

using lumbrel_core::keys::SecretName;
using lumbrel_core::keys::testing::MemoryKeyStore;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ReceivedLink, KeepsTheBareTicketTextAndReadsItBack) {
  MemoryKeyStore keys;
  const Ticket ticket = testing::sample_ticket();
  ASSERT_TRUE(save_received_link(*keys.store, ticket));

  auto stored = keys.peek(SecretName::ticket(ticket.coffer_id));
  ASSERT_TRUE(stored);
  const std::string text(stored->begin(), stored->end());
  // Compares the raw entry with a fresh encoding, so a wrapper added on saving fails here even if
  // loading could undo it.
  EXPECT_EQ(text, *lumbrel_core::ticket::encode_ticket(ticket, ""));
  EXPECT_FALSE(text.starts_with("https:"));

  auto back = load_received_link(*keys.store, ticket.coffer_id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->coffer_id, ticket.coffer_id);
  EXPECT_EQ(back->key, ticket.key);
  EXPECT_EQ(*back, ticket);
}

TEST(ReceivedLink, MissingOrDamagedLinksHaveTheirOwnWords) {
  MemoryKeyStore keys;
  const Ticket ticket = testing::sample_ticket();
  const auto name = SecretName::ticket(ticket.coffer_id);

  auto missing = load_received_link(*keys.store, ticket.coffer_id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_text(), link_not_saved);

  // The two inputs fail at different steps: the first is valid UTF-8 but parse_ticket refuses it,
  // while 0xff cannot occur in UTF-8 and is stopped before parsing. Both must carry the same outer
  // words.
  for (std::string_view bad : {std::string_view("not a link"), std::string_view("\xff\xfe")}) {
    keys.put(name, bytes_of(bad));
    auto damaged = load_received_link(*keys.store, ticket.coffer_id);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().outer().message(), link_damaged);
  }
}

TEST(ReceivedLink, TooManyHintsAreNotSaved) {
  MemoryKeyStore keys;
  Ticket ticket = testing::sample_ticket();
  // Nine hints make encode_ticket fail, so saving returns before it reaches the store and the
  // entry stays absent.
  ticket.hints.assign(9, lumbrel_core::ticket::address_hint::Ipv4{{10, 0, 0, 1}, 1});
  EXPECT_FALSE(save_received_link(*keys.store, ticket));
  EXPECT_FALSE(keys.peek(SecretName::ticket(ticket.coffer_id)));
}

TEST(ReceivedLink, CloneIsEqualAndIndependent) {
  Ticket ticket = testing::sample_ticket();
  Ticket copy = clone_ticket(ticket);
  EXPECT_EQ(copy, ticket);
  // Changes the source after copying; shared hints would show the new url in the copy. The
  // sample's first hint must be a Relay, or std::get throws.
  std::get<lumbrel_core::ticket::address_hint::Relay>(ticket.hints[0]).url = "https://other.example/";
  EXPECT_EQ(std::get<lumbrel_core::ticket::address_hint::Relay>(copy.hints[0]).url, "https://relay.example/");
}

}  // namespace
}  // namespace lumbrel_app::receiving::link

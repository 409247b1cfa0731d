// The ledger on the real state database: two programs (two connections to
// one file) deciding at once cannot both take the same room.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lumbrel-core/space/download_room.hpp"
#include "lumbrel-core/space/ledger.hpp"
#include "lumbrel-core/space/testing/ledger_fixture.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "platform/crypto/ed25519.hpp"

namespace lumbrel_core::space {
namespace {

CofferId fresh_id() { return CofferId(platform::crypto::Ed25519SigningKey::generate().public_key()); }

struct SqliteLedger : LedgerFixture {
  std::shared_ptr<store::StateStore> first = open();
  std::shared_ptr<store::StateStore> second = open();  // another program on the same data folder

  std::shared_ptr<store::StateStore> open() {
    auto opened = store::sqlite::open_state_database(data);
    if (!opened) ADD_FAILURE() << opened.error().message();
    return *opened;
  }
};

TEST(LedgerOnTheDatabase, TwoDecidersAtOnceCannotBothTakeTheRoom) {
  SqliteLedger f;
  const CofferId a = fresh_id(), b = fresh_id();
  auto la = f.hold_download(a);
  auto lb = f.hold_download(b);
  const std::uint64_t room = 40'000'000'000;  // the media disk's room; each asks for 60% of it
  std::atomic<int> fits{0}, refused{0};
  auto decide = [&](store::StateStore& s, const CofferId& id) {
    auto r = decide_space(*f.probe, s, id, f.media, room / 10 * 6, f.data, 1);
    (r ? fits : refused)++;
    if (!r) {
      EXPECT_TRUE(r.error().is<SpaceError::DoesNotFit>()) << r.error().message();
    }
  };
  {
    std::jthread t1([&] { decide(*f.first, a); });
    std::jthread t2([&] { decide(*f.second, b); });
  }
  EXPECT_EQ(fits.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(f.first->list_space_claims()->size(), 2u);  // the winner's two rows only
}

TEST(LedgerOnTheDatabase, ClaimsOfAnEndedProgramCostNothing) {
  SqliteLedger f;
  const CofferId ended = fresh_id(), next = fresh_id();
  const std::uint64_t room = 40'000'000'000;
  {
    auto lock = f.hold_download(ended);
    DownloadRoom gone(f.second, f.probe, f.data, f.media, ended);
    ASSERT_FALSE(claim_download_room(gone, room));
    EXPECT_EQ(f.first->list_space_claims()->size(), 2u);
  }  // the program ends without giving its room back
  auto lock = f.hold_download(next);
  DownloadRoom room_next(f.first, f.probe, f.data, f.media, next);
  ASSERT_FALSE(claim_download_room(room_next, room)) << room_next.last_refusal()->message();
  update_download_room(room_next, 64 * MiB);
  std::uint64_t stored = 0;
  const auto after_update = f.first->list_space_claims();
  for (const auto& c : *after_update) {
    if (c.coffer_id == next && c.kind == store::ClaimKind::Download) stored = c.bytes;
  }
  EXPECT_EQ(stored, room - 64 * MiB);
  give_back_download_room(room_next);
  const auto after_give_back = f.first->list_space_claims();
  for (const auto& c : *after_give_back) EXPECT_NE(c.coffer_id, next);
}

}  // namespace
}  // namespace lumbrel_core::space

// The link preview against the real serving side over QUIC on 127.0.0.1.
#include "app/receiving/preview/preview.hpp"

#include <gtest/gtest.h>

#include "app/receiving/preview/choices.hpp"
#include "app/receiving/testing/plain_holder.hpp"
#include "app/receiving/testing/sample_ticket.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/space/download_room.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"

namespace lumbrel_app::receiving::preview {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
using lumbrel_core::transport::quay::handler::testing::write_file;

// `held` is handed to the app fixture and kept here too, so a test can read what a preview left
// for the choices. It is declared before `f`, whose initializer uses it.
struct Preview : ::testing::Test {
  std::shared_ptr<receiving::testing::PlainHolder> held = std::make_shared<receiving::testing::PlainHolder>();
  lumbrel_app::testing::AppFixture f{held};

  std::expected<tree::LinkPreview, std::string> preview(const lumbrel_core::ticket::Ticket& t,
                                                        std::optional<std::filesystem::path> parent,
                                                        std::chrono::nanoseconds limit = preview_limit) {
    // The ticket is encoded to link text first, so these previews pass through the parser as a
    // pasted link does.
    return f.run(preview_received_link(*f.app, *lumbrel_core::ticket::encode_ticket(t), std::move(parent), limit));
  }
  bool previews_empty() {
    const auto dir = f.data_dir / "previews";
    // A missing folder counts as empty, because "previews" is not made until a preview reaches its
    // networking step.
    return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
  }
};

TEST_F(Preview, KnownAndBrokenLinksNeedNoNetwork) {
  EXPECT_EQ(f.run(preview_received_link(*f.app, "lumbrel://half", std::nullopt)).error(), std::string(link_not_whole));
  const auto own = f.add_owned("Mine");
  auto t = receiving::testing::sample_ticket();
  // With the id of a coffer this app owns, the sample ticket is recognised by the store check,
  // before any sender is asked.
  t.coffer_id = own.coffer_id;
  auto known = preview(t, f.dir / "in");
  ASSERT_TRUE(known) << known.error();
  const auto* k = std::get_if<tree::link_preview::Known>(&*known);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->known, "own");
  EXPECT_EQ(k->name, "Mine");
  // Both answers came back before the batch folder step, so nothing may have been made there.
  EXPECT_TRUE(previews_empty());
}

TEST_F(Preview, ASenderThatIsNotThereIsAwayAndLeavesNoFolder) {
  auto t = receiving::testing::sample_ticket();
  // The one address hint is a loopback port where the test starts no sender. Whether the attempt
  // fails or runs into the 3 s limit, the answer has to be `SenderAway`.
  t.hints = {lumbrel_core::ticket::address_hint::Ipv4{{127, 0, 0, 1}, 9}};
  auto away = preview(t, f.dir / "in", std::chrono::seconds(3));
  ASSERT_TRUE(away) << away.error();
  EXPECT_TRUE(std::holds_alternative<tree::link_preview::SenderAway>(*away));
  EXPECT_TRUE(previews_empty());
}

TEST_F(Preview, ASeenCofferIsDescribedAndKeptForTheChoices) {
  write_file(f.dir / "share" / "a.jpg", 1000);
  write_file(f.dir / "share" / "trip" / "b.jpg", 5000);
  const auto coffer = owner_fx::new_owner_coffer(f.dir / "share", f.dir / "cache");
  const auto version = owner_fx::make_owner_version(coffer, "Photos", 1);
  // The version is being served before the ticket is previewed. The lambda is a temporary that
  // lives until `run` returns, so its reference captures hold while the coroutine runs.
  auto owner = f.run([&]() -> asio::awaitable<owner_fx::Owner> {
    auto o = owner_fx::start_owner(coffer, owner_fx::loopback_quic_endpoint(f.runtime));
    co_await owner_fx::serve_owner_version(o, coffer, version);
    co_return o;
  }());
  const auto t = owner_fx::owner_ticket(coffer, owner.endpoint, 1, version.record.record.manifest_hash);

  // A parent that does not exist yet: shown as given, its room from the
  // nearest folder that does.
  const auto parent = f.dir / "not" / "yet";
  auto seen = preview(t, parent);
  ASSERT_TRUE(seen) << seen.error();
  const auto* s = std::get_if<tree::link_preview::Seen>(&*seen);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->preview.name, "Photos");
  EXPECT_EQ(s->preview.total, 6000u);
  // Nothing exists at `parent`, so all of it is to be written: 1000 + 5000 = 6000.
  EXPECT_EQ(s->preview.to_write, 6000u);
  EXPECT_EQ(s->preview.folder, parent);
  EXPECT_FALSE(s->preview.earlier);
  EXPECT_FALSE(s->preview.earlier_elsewhere);
  EXPECT_GT(s->preview.left, 0u);
  ASSERT_EQ(s->preview.entries.size(), 2u);
  EXPECT_EQ(s->preview.entries[1].name, "trip");
  EXPECT_TRUE(previews_empty());
  // The preview described the folder without making it.
  EXPECT_FALSE(std::filesystem::exists(parent));
  // Read from what the preview kept in `held`: without the 5000 bytes of "trip", 1000 of the 6000
  // remain.
  EXPECT_EQ(preview_needs(*held, std::vector<std::string>{"trip"}), 1000u);

  // A coffer recorded into that folder before, and into another one.
  lumbrel_core::store::JoinedCoffer row;
  // A row for the same coffer must not turn the next previews into a `Known` answer; `std::get`
  // would throw if it did.
  row.coffer_id = t.coffer_id;
  row.output_dir = parent;
  row.kind = lumbrel_core::store::CofferKind::Cli;
  ASSERT_TRUE(f.state->store->insert_joined_coffer(row));
  seen = preview(t, parent);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(std::get<tree::link_preview::Seen>(*seen).preview.earlier);
  seen = preview(t, f.dir / "other");
  ASSERT_TRUE(seen) << seen.error();
  const auto& other = std::get<tree::link_preview::Seen>(*seen).preview;
  EXPECT_FALSE(other.earlier);
  // The recorded folder is reported, not the one proposed this time.
  EXPECT_EQ(other.earlier_elsewhere, parent);

  // Another download that is running claims more than that disk holds: the
  // coffer no longer fits there. The claim is made as if the disks were
  // vast, and read against the real ones.
  const auto other_coffer = receiving::testing::sample_ticket().coffer_id;
  auto held_lock = lumbrel_core::locks::take_download_lock(f.data_dir, other_coffer);
  ASSERT_TRUE(held_lock);
  // 2^62 bytes, of which half, 2^61, is claimed below: far more than the real disks behind the
  // preview have free.
  constexpr std::uint64_t vast = std::uint64_t{1} << 62;
  const lumbrel_core::disk::SystemDisks disks;
  auto vast_disks = std::make_shared<lumbrel_core::disk::testing::FakeDiskProbe>();
  for (const std::filesystem::path& folder : {f.dir.path(), f.data_dir}) {
    // The made-up sizes are tied to the real volumes of both folders, so the claim counts against
    // the same disks that the preview measures.
    vast_disks->add_disk(folder, *disks.volume_of(folder), vast, vast);
  }
  lumbrel_core::space::DownloadRoom claimed(f.state->store, vast_disks, f.data_dir, f.dir / "elsewhere",
                                            other_coffer);
  // The result holds an error when the claim is refused, so false means it was accepted.
  ASSERT_FALSE(lumbrel_core::space::claim_download_room(claimed, vast / 2));
  seen = preview(t, parent);
  ASSERT_TRUE(seen) << seen.error();
  const auto& crowded = std::get<tree::link_preview::Seen>(*seen).preview;
  EXPECT_EQ(crowded.to_write, 6000u);
  // The claim lowers the room left but not the bytes to write. The preview still succeeds;
  // comparing the two figures is up to whoever reads the view.
  EXPECT_LT(crowded.left, crowded.to_write);
  lumbrel_core::space::give_back_download_room(claimed);
  // The owner's endpoint runs on the fixture's runtime, so its publisher is stopped while `f` is
  // still alive.
  f.run(lumbrel_core::transport::quay::publisher::publisher_stop(owner.publisher));
}

}  // namespace
}  // namespace lumbrel_app::receiving::preview

// The link listing against the real serving side over QUIC on 127.0.0.1.
#include "lumbrel-core/link_listing/fetch.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::link_listing {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
namespace qf = transport::quay::fetcher;
using transport::quay::handler::testing::write_file;

// Serves a version with two files, lists it for a folder that does not exist yet, then lists it
// again for a path where saving is impossible. Both listings use the same fetcher, each over its
// own connection.
TEST(FetchLinkListing, ListsANewFolderUnderTheParentAndClosesTheOwnerConnection) {
  platform::fs::testing::TempDir dir;
  write_file(dir / "share" / "a.jpg", 1000);
  write_file(dir / "share" / "trip" / "b.jpg", 5000);
  const auto coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  const auto version = owner_fx::make_owner_version(coffer, "Photos", 1);
  auto opened = store::sqlite::open_state_database(dir / "data");
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<store::StateStore> state = *opened;
  // Only the parent is made; the coffer's own folder must stay absent for the first listing.
  std::filesystem::create_directories(dir / "inbox");

  platform::runtime::Runtime rt(owner_fx::two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner = owner_fx::start_owner(coffer, owner_fx::loopback_quic_endpoint(rt));
    co_await owner_fx::serve_owner_version(owner, coffer, version);

    const auto t = owner_fx::owner_ticket(coffer, owner.endpoint, 1, version.record.record.manifest_hash);

    auto fetcher = co_await qf::open_fetcher(dir / "preview", owner_fx::reader_settings());
    // The plain ASSERT macros return from the function, which a coroutine does not allow, hence
    // the CO_ form.
    CO_ASSERT(fetcher);
    // Named first: a brace-made temporary inside co_await is destroyed twice by g++ 12.
    ListingFolder fresh{dir / "inbox", std::nullopt, false};
    auto listing = co_await fetch_link_listing(*fetcher, t, state, fresh);
    CO_ASSERT(listing);
    EXPECT_EQ(listing->manifest, *version.manifest);
    EXPECT_EQ(listing->folder, dir / "inbox" / "Photos");
    EXPECT_FALSE(listing->folder_exists);
    // The folder is new, so both files count in full: 1000 + 5000.
    EXPECT_EQ(listing->bytes_to_write, 6000u);
    // Listing only picks the path; the folder itself must not have been made.
    EXPECT_FALSE(std::filesystem::exists(dir / "inbox" / "Photos"));

    // Another listing of the same version, into a folder that is a file.
    write_file(dir / "inbox" / "file", 3);
    // With choose_new false the given path is used as it stands, so the regular file is met
    // instead of a new numbered name.
    ListingFolder onto_file{dir / "inbox", dir / "inbox" / "file", false};
    auto refused = co_await fetch_link_listing(*fetcher, t, state, onto_file);
    CO_ASSERT(!refused);
    // The first letter is left out so that the match holds for "Not" as well as "not".
    EXPECT_NE(refused.error().message().find("ot a directory"), std::string::npos) << refused.error().message();

    (void)co_await qf::fetcher_close(std::move(*fetcher), false);
    // Closing the fetcher must also remove the directory it was opened on.
    EXPECT_FALSE(std::filesystem::exists(dir / "preview"));
    co_await transport::quay::publisher::publisher_stop(owner.publisher);
  }());
}

}  // namespace
}  // namespace lumbrel_core::link_listing

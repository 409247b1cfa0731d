/*
 * Drives `build_version` against a fixture coffer with a settable clock, a store that counts calls
 * and a server that records what it is given. The tests cover a first, a repeated and a changed
 * version, the choice of sequence number, and failures at encoding, size check, store and
 * publisher. For the failures they check what is left behind in the slot, the database row, the
 * cache folder and the server.
 */
#include "lumbrel-core/share/version/version.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "lumbrel-core/manifest/record/record.hpp"
#include "lumbrel-core/share/latest/latest.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/log/testing/capture.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::share::version {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using testing::CofferDb;

Manifest manifest_of(std::vector<std::string> paths, bool partial = false) {
  Manifest m;
  m.name = "Holiday";
  m.partial = partial;
  std::uint8_t n = 1;
  // The first entry gets the numbers 1 and 1,001 and the bytes {1, 1}, the second 2 and 1,002 with
  // {2, 2}. Paths go in as given, unsorted, so a caller can also make an invalid manifest.
  for (auto& p : paths) m.entries.push_back({std::move(p), n, 1'000u + n, {n, n}}), ++n;
  return m;
}

// Runs one whole build to its end on a runtime of its own. Only `slot` and the fixture carry state
// from one call to the next, so consecutive calls with the same slot act like builds of one pass.
std::expected<PublishedVersion, ShareError> build(const CofferDb& f, RecordSlot& slot, Manifest m,
                                                  std::uint64_t reused = 0) {
  rt::Runtime runtime;
  return runtime.block_on(build_version(std::make_shared<const Manifest>(std::move(m)), f.pass_context(), slot, reused));
}

fs::path latest_file(const CofferDb& f) { return f.cache / "latest-manifest.blob"; }

TEST(BuildVersion, FirstVersionIsSignedStoredAndServedAnUnchangedOneOnlyServedAgain) {
  CofferDb f;
  platform::log::testing::CaptureLog log("lumbrel_core::share::version=info");
  RecordSlot slot = record_slot_of(f.row());
  auto first = build(f, slot, manifest_of({"a.txt", "b.txt"}), 1);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->new_version);
  EXPECT_EQ(first->seq, f.clock->now_ms());  // the greater of 0 + 1 and the clock
  EXPECT_EQ(first->record.record.manifest_hash, first->manifest_hash);
  EXPECT_TRUE(manifest::verify_manifest_record(first->record, f.coffer.coffer_id, {}).has_value());
  EXPECT_EQ(f.row().latest_record, first->record);
  EXPECT_FALSE(f.row().latest_partial);
  EXPECT_EQ(slot.record, first->record);
  EXPECT_EQ(slot.last_signed_seq, first->seq);
  ASSERT_EQ(f.server->served.size(), 1u);
  EXPECT_EQ(platform::blake3::hash(f.server->served[0].blob), first->manifest_hash);
  // Reading the file back by the manifest hash must give the very bytes that were served.
  EXPECT_EQ(latest::read_latest_manifest(f.cache, first->manifest_hash), f.server->served[0].blob);
  EXPECT_TRUE(log.contains("published coffer seq=" + std::to_string(first->seq) +
                           " new_version=true partial=false reused=1 files=2"));

  // The same manifest again: the file is written again, nothing signed, the database untouched.
  fs::remove(latest_file(f));
  // The first build has already saved once, so the later check compares against this count and not
  // against zero.
  const int saves = f.store->calls("save_signed_record");
  // With the clock a minute on, a newly signed record would get a later seq; an equal seq below
  // therefore proves that the old record was reused.
  f.clock->set(f.clock->now_ms() + 60'000);
  auto again = build(f, slot, manifest_of({"a.txt", "b.txt"}));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->new_version);
  EXPECT_EQ(again->seq, first->seq);
  EXPECT_EQ(again->record, first->record);
  EXPECT_EQ(f.store->calls("save_signed_record"), saves);
  EXPECT_TRUE(fs::exists(latest_file(f)));
  EXPECT_EQ(f.server->served.size(), 2u);
  EXPECT_EQ(again->manifest, first->manifest);  // the publisher kept its first value
  EXPECT_TRUE(log.contains("new_version=false"));

  // A changed, partial manifest is a new version with the partial flag stored.
  auto partial = build(f, slot, manifest_of({"a.txt"}, true));
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->new_version);
  // The clock stands 60,000 ms past the first seq, so it wins over last + 1.
  EXPECT_EQ(partial->seq, f.clock->now_ms());
  EXPECT_TRUE(f.row().latest_partial);
}

TEST(BuildVersion, SequenceNumbers) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::uint64_t last_signed_seq;
    std::uint64_t now_ms;
    bool unchanged;  // the slot already holds this manifest's record
    std::optional<std::uint64_t> seq;  // none: "no seq is left"
  };
  // A new record's seq is the greater of last + 1 and the clock. With both at 5,000 that is 5,001,
  // since the number must grow. At the maximum a changed manifest fails, while an unchanged one
  // goes out under the seq of its held record, 77.
  const std::vector<Case> cases = {
      {"clock ahead", 10, 5'000, false, 5'000},
      {"clock behind", 5'000, 10, false, 5'001},
      {"clock at the last seq", 5'000, 5'000, false, 5'001},
      {"exhausted, changed manifest", max, 10, false, std::nullopt},
      {"exhausted, unchanged manifest", max, 10, true, 77},
  };
  for (const Case& c : cases) {
    CofferDb f;
    f.clock->set(c.now_ms);
    RecordSlot slot;
    slot.last_signed_seq = c.last_signed_seq;
    const Manifest m = manifest_of({"x"});
    if (c.unchanged) {
      // The blob hash is known only after a build, so one on a separate slot supplies it and
      // `slot` stays untouched.
      RecordSlot probe;
      auto made = build(f, probe, m);
      ASSERT_TRUE(made);
      // The slot now holds a record for this manifest with seq 77, while its last signed seq stays
      // at the maximum. Only the reuse branch can answer 77.
      slot.record = manifest::sign_manifest_record(*f.key, 77, made->manifest_hash);
    }
    // Kept to show that a build refused for lack of a seq leaves the slot's record as it was.
    const auto before = slot.record;
    auto built = build(f, slot, m);
    if (c.seq) {
      ASSERT_TRUE(built) << c.what << ": " << built.error().message();
      EXPECT_EQ(built->seq, *c.seq) << c.what;
    } else {
      ASSERT_FALSE(built) << c.what;
      EXPECT_EQ(built.error().message(), "the coffer has signed so many versions that no seq is left");
      EXPECT_EQ(slot.record, before) << c.what;
      EXPECT_EQ(slot.last_signed_seq, c.last_signed_seq) << c.what;
    }
  }
}

TEST(BuildVersion, StoreRefusalsStopBeforeServingAndKeepTheSlot) {
  struct Case {
    const char* what;
    std::function<void(CofferDb&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the row holds a greater seq",
       [](CofferDb& f) {
         // The row is changed directly, without the slot learning of it. The build then signs
         // max(0 + 1, 5,000) = 5,000, which the store refuses because it holds 9,000.
         ASSERT_TRUE(f.db->save_signed_record(manifest::sign_manifest_record(*f.key, 9'000, {}), false));
       },
       "seq 5000 is not newer than 9000, the one already stored"},
      {"the coffer is being removed", [](CofferDb& f) { ASSERT_TRUE(f.db->set_removing(f.coffer.coffer_id)); },
       "this coffer is not in the database"},
  };
  for (const Case& c : cases) {
    CofferDb f;
    f.clock->set(5'000);
    c.arrange(f);
    RecordSlot slot;  // as loaded before the row changed
    auto built = build(f, slot, manifest_of({"x"}));
    ASSERT_FALSE(built) << c.what;
    EXPECT_TRUE(built.error().is<ShareError::Store>()) << c.what;
    EXPECT_EQ(built.error().message(), c.message) << c.what;
    // The record was signed but not stored, so the slot must show no trace of it and the seq is
    // not spent.
    EXPECT_EQ(slot.record, std::nullopt) << c.what;
    EXPECT_EQ(slot.last_signed_seq, 0u) << c.what;
    EXPECT_TRUE(f.server->served.empty()) << c.what;
    EXPECT_TRUE(fs::exists(latest_file(f))) << c.what;  // written before the decision
  }
}

TEST(BuildVersion, AfterThePublisherRefusedTheSameManifestReusesTheStoredRecord) {
  CofferDb f;
  RecordSlot slot;
  // Serving is the last step, so this failure comes when the record is already signed and stored.
  f.server->fail_next = errors::FetchError(errors::FetchError::Storage{"the manifest blob is not the record's"});
  auto refused = build(f, slot, manifest_of({"x"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<ShareError::Transport>());
  EXPECT_EQ(refused.error().message(), "local blob storage failed: the manifest blob is not the record's");
  // Unlike a store failure, a refused serve leaves the new record in the slot, equal to the one in
  // the database.
  ASSERT_TRUE(slot.record);
  EXPECT_EQ(f.row().latest_record, slot.record);

  // The later clock would give a new signature another seq, so the equal record below shows that
  // nothing was signed again.
  f.clock->set(f.clock->now_ms() + 1'000);
  auto retried = build(f, slot, manifest_of({"x"}));
  ASSERT_TRUE(retried);
  EXPECT_FALSE(retried->new_version);
  EXPECT_EQ(retried->record, *slot.record);
  // Only the retry counts: the fixture's server does not list the refused call.
  EXPECT_EQ(f.server->served.size(), 1u);
}

TEST(BuildVersion, AManifestTooLargeForReadersIsNotPublished) {
  CofferDb f;
  RecordSlot slot;
  // 17,000 entries with 4,000-byte paths make a manifest above 64 MiB.
  Manifest m;
  m.name = "Big";
  // A path is 3,990 + 10 = 4,000 bytes. 17,000 of them make 68,000,000 bytes, and 64 MiB is
  // 67,108,864, so the paths alone exceed it.
  const std::string stem(3'990, 'p');
  for (int i = 0; i < 17'000; ++i) {
    // Ten digits and the terminating zero. The padding makes byte order follow the count, so the
    // paths are sorted and the manifest fails for its size, not for its order.
    char tail[11];
    std::snprintf(tail, sizeof tail, "%010d", i);
    m.entries.push_back({stem + tail, 1, 1, {}});
  }
  auto built = build(f, slot, std::move(m));
  ASSERT_FALSE(built);
  ASSERT_TRUE(built.error().is<ShareError::ManifestTooLarge>());
  EXPECT_EQ(built.error().get_if<ShareError::ManifestTooLarge>()->entries, 17'000u);
  // The size check comes before the first write, so neither file, server nor database row has
  // changed.
  EXPECT_FALSE(fs::exists(latest_file(f)));
  EXPECT_TRUE(f.server->served.empty());
  EXPECT_EQ(f.row().latest_record, std::nullopt);
}

TEST(BuildVersion, AnInvalidManifestIsAManifestError) {
  CofferDb f;
  RecordSlot slot;
  // The paths are out of order. Encoding refuses them, so the build ends before there is a blob to
  // write.
  auto built = build(f, slot, manifest_of({"b", "a"}));
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().is<ShareError::Manifest>());
  EXPECT_FALSE(fs::exists(latest_file(f)));
}

}  // namespace
}  // namespace lumbrel_core::share::version

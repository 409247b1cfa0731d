/*
 * Runs publishing passes to their end on a real folder and store, and checks three things against
 * each other: the outcome returned, the events sent on the way, and the rows, records and files
 * left behind. PassFixture starts each pass on a runtime of its own and gathers the events in
 * Seen, which goes on growing from pass to pass, so a test that counts the events of a later pass
 * clears it first. The usual course is to publish once, change the disk, the store or the context,
 * and publish again; the reused count and the rows that differ then tell which files were read
 * again.
 */
#include "lumbrel-core/share/pass/pass.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "lumbrel-core/locks/drive_marker.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/share/latest/latest.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "platform/log/testing/capture.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::share::pass {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using lumbrel_core::testing::store_faults::FaultyStateStore;

// What a pass sent, copied out of the borrowed events.
struct Seen {
  // The final version of a pass comes back in its outcome and is not among these.
  std::vector<SharedManifest> versions;  // NewVersion
  // Done and total as sent after a batch: 300 files give 256 of 300, then 300 of 300.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::vector<std::vector<std::string>> walk_reports;  // missing then shadowed, joined
  std::vector<bool> giving_way;
};

// Adds to the coffer's folder and store a way to write files, to run one pass and to keep what it
// sent. The constructors are inherited, so a test picks the coffer's kind just as it would for
// CofferDb.
struct PassFixture : testing::CofferDb {
  using CofferDb::CofferDb;
  Seen seen;
  // Called within the pass at each event, so a test can change the store or the disk in the middle
  // of it. It starts as a function that does nothing because calling an empty std::function
  // throws.
  std::function<void(const PassEvent&)> also = [](const PassEvent&) {};

  // Creates the folders on the way and replaces a file that is already there. The stream is a
  // temporary that closes at the end of its statement, so the text is in the file before a pass
  // can look for it.
  void write(const std::string& rel, const std::string& text) {
    const fs::path p = coffer.root_path / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Blocks until the pass has ended, which is why the callback may hold `this`. Without arguments
  // it is a whole pass with no partial versions in the fixture's own context; a test that needs
  // another coffer id or data folder alters a copy of sharing() and hands that in.
  std::expected<PassOutcome, ShareError> pass(std::optional<PartialTiming> timing = std::nullopt,
                                              std::optional<SharingContext> context = std::nullopt,
                                              std::optional<manifest::ChangedRoots> changed = std::nullopt) {
    const SharingContext c = context ? *context : sharing();
    rt::Runtime runtime;
    return runtime.block_on(start_pass(timing, false, c, [this](const PassEvent& e) {
      // The lambda is instantiated for each kind of event and the matching branch copies what it
      // carries. A kind without a branch is dropped here but still reaches `also`.
      std::visit(
          [this](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, PassEvent::NewVersion>) seen.versions.push_back(k.manifest);
            if constexpr (std::is_same_v<K, PassEvent::Progress>) seen.progress.emplace_back(k.done, k.total);
            if constexpr (std::is_same_v<K, PassEvent::GivingWay>) seen.giving_way.push_back(k.giving_way);
            if constexpr (std::is_same_v<K, PassEvent::WalkReport>) {
              // The strings are copied one by one because the event only lends them for the length
              // of the call.
              std::vector<std::string> all(k.missing.begin(), k.missing.end());
              all.insert(all.end(), k.shadowed.begin(), k.shadowed.end());
              seen.walk_reports.push_back(all);
            }
          },
          e.kind);
      // Runs after the event is stored, so a hook that looks at `seen` finds the event it was
      // called for.
      also(e);
    }, std::move(changed)));
  }

  // Paths in the order the store lists them, so the tests that compare whole lists check that
  // order too. A failed listing throws from value() instead of passing for an empty one.
  std::vector<std::string> recorded_paths() const {
    std::vector<std::string> out;
    const auto rows = db->list_owned_files(coffer.coffer_id);
    for (const auto& f : rows.value()) out.push_back(f.path);
    return out;
  }
};

// Keeps the manifest's own order, so comparing with a literal list also checks how the entries are
// sorted.
std::vector<std::string> paths_of(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entries) out.push_back(e.path);
  return out;
}

TEST(PublishingPass, FirstPassPublishesAnEmptyVersionFirstThenEverythingAndTheNextReusesIt) {
  PassFixture f;
  f.write("a.txt", "alpha");
  f.write("sub/b.txt", std::string(40'000, 'b'));  // more than one chunk group: an outboard
  // With both times at an hour no timed partial version falls due while the test runs, so the one
  // version seen can only be the early empty one.
  auto first = f.pass(PartialTiming{std::chrono::hours(1), std::chrono::hours(1)});
  ASSERT_TRUE(first) << first.error().message();
  // The early empty version, named, before anything was hashed.
  ASSERT_EQ(f.seen.versions.size(), 1u);
  EXPECT_TRUE(f.seen.versions[0]->entries.empty());
  EXPECT_TRUE(f.seen.versions[0]->partial);
  EXPECT_EQ(f.seen.versions[0]->name, "Holiday");
  // The final version is the outcome's, not an event.
  const auto& final_manifest = *first->version.manifest;
  EXPECT_FALSE(final_manifest.partial);
  EXPECT_EQ(paths_of(final_manifest), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_TRUE(first->version.new_version);
  EXPECT_EQ(first->version.reused, 0u);
  EXPECT_EQ(first->left_out, 0u);
  // Both files fit in one batch, hence a single report of 2 out of 2.
  EXPECT_EQ(f.seen.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 2}}));
  EXPECT_EQ(f.recorded_paths(), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  // Entry 1 is sub/b.txt, as the path comparison above has shown; its outboard is found by the
  // hash of its content.
  EXPECT_TRUE(fs::exists(manifest::outboard_file_path(manifest::outboards_dir(f.cache), final_manifest.entries[1].hash)));
  EXPECT_EQ(latest::read_latest_manifest(f.cache, first->version.manifest_hash).has_value(), true);
  // The store holds the very record the outcome reports, which the second pass then has to leave
  // in place.
  EXPECT_EQ(f.row().latest_record, first->version.record);

  // Nothing changed: the recorded hashes are taken over and nothing new is signed.
  f.seen = {};
  auto second = f.pass(PartialTiming{std::chrono::hours(1), std::chrono::hours(1)});
  ASSERT_TRUE(second);
  EXPECT_TRUE(f.seen.versions.empty());  // a signed record exists: no early version
  EXPECT_FALSE(second->version.new_version);
  EXPECT_EQ(second->version.reused, 2u);
  EXPECT_EQ(second->version.record, first->version.record);
}

// With 2,000 files the passes run over several batches of at most 256, so reuse is checked across
// batch borders as well as within one batch.
TEST(PublishingPass, OneChangedFileInALargeTreeIsTheOnlyOneReadAndRecordedAgain) {
  PassFixture f;
  constexpr int folders = 20, per_folder = 100;
  auto name = [](int d, int i) { return "d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt"; };
  for (int d = 0; d < folders; ++d) {
    for (int i = 0; i < per_folder; ++i) f.write(name(d, i), "file " + std::to_string(d * per_folder + i));
  }
  auto first = f.pass();
  ASSERT_TRUE(first) << first.error().message();
  const auto rows_before = f.db->list_owned_files(f.coffer.coffer_id).value();
  ASSERT_EQ(rows_before.size(), static_cast<std::size_t>(folders * per_folder));

  // This is d10/f50.txt, from the middle of the tree. Its text grows from the 9 bytes of "file
  // 1050" to 33, so the change shows in the size even if both writes carry the same timestamp.
  const std::string changed = name(folders / 2, per_folder / 2);
  f.write(changed, "rewritten, and longer than it was");
  auto second = f.pass();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->version.new_version);
  // Every other file is taken over from its row without being read.
  EXPECT_EQ(second->version.reused, static_cast<std::uint64_t>(folders * per_folder - 1));
  const auto rows_after = f.db->list_owned_files(f.coffer.coffer_id).value();
  // The rows are compared by position below, so the counts must agree before the loop indexes both
  // lists.
  ASSERT_EQ(rows_after.size(), rows_before.size());
  std::vector<std::string> differing;
  for (std::size_t i = 0; i < rows_after.size(); ++i) {
    if (!(rows_after[i] == rows_before[i])) differing.push_back(rows_after[i].path);
  }
  EXPECT_EQ(differing, std::vector<std::string>{changed});
  const auto& a = first->version.manifest->entries;
  const auto& b = second->version.manifest->entries;
  ASSERT_EQ(a.size(), b.size());
  std::size_t entries_differing = 0;
  // Adds one for each pair that differs; a single changed file must leave the other 1,999 entries
  // equal in every field compared.
  for (std::size_t i = 0; i < a.size(); ++i) entries_differing += a[i] == b[i] ? 0 : 1;
  EXPECT_EQ(entries_differing, 1u);
}

TEST(PublishingPass, TheChangedFoldersAloneAreLookedAtAndEveryOtherFileKeepsItsRecordUnread) {
  // The coffer's own folder, a folder linked at its top (as sending one
  // folder makes it) and a folder linked under its name beside a linked file.
  enum class Layout { Own, AtTop, Named };
  for (const Layout layout : {Layout::Own, Layout::AtTop, Layout::Named}) {
    SCOPED_TRACE(static_cast<int>(layout));
    PassFixture f(store::CofferKind::Cli, 1, layout != Layout::AtTop);
    // Where the files lie on disk. How they are named in the manifest is a separate matter: the
    // same file is d10/f50.txt for Own and AtTop, but sent/d10/f50.txt for Named.
    const fs::path base = layout == Layout::Own ? f.coffer.root_path : f.root / "sent";
    const std::string prefix = layout == Layout::Named ? "sent/" : "";
    constexpr int folders = 20, per_folder = 100;
    auto name = [](int d, int i) { return "d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt"; };
    for (int d = 0; d < folders; ++d) {
      for (int i = 0; i < per_folder; ++i) {
        fs::create_directories(base / ("d" + std::to_string(d)));
        std::ofstream(base / name(d, i), std::ios::binary) << "file " << d * per_folder + i;
      }
    }
    // 2,000 files, and 2,001 in the Named layout, where the linked file l.txt is added.
    std::size_t files = folders * per_folder;
    if (layout != Layout::Own) {
      ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id,
                                         {"sent", base, true, std::nullopt, 1, layout == Layout::AtTop}));
    }
    if (layout == Layout::Named) {
      std::ofstream(f.root / "l.txt") << "linked";
      ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id, {"l.txt", f.root / "l.txt", false, std::nullopt, 2, false}));
      ++files;
    }
    // The first pass of a coffer looks at everything, whatever it is told.
    auto first = f.pass(std::nullopt, std::nullopt, manifest::ChangedRoots{});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->version.manifest->entries.size(), files);
    const auto rows_before = f.db->list_owned_files(f.coffer.coffer_id).value();

    // One file rewritten in the folder told, one in a folder not told: that
    // one is not looked at, so its change is not seen.
    std::ofstream(base / name(10, 50), std::ios::binary) << "rewritten, and longer than it was";
    std::ofstream(base / name(3, 1), std::ios::binary) << "rewritten where no change was told";
    // The changed folders are given under the path of the root on disk, not under the entry's
    // name, and relative to that root: "d10" and not "sent/d10".
    auto second = f.pass(std::nullopt, std::nullopt, manifest::ChangedRoots{{base, {{"d10"}, {}}}});
    ASSERT_TRUE(second) << second.error().message();
    // Only d10/f50.txt is read again. The rewritten d3/f1.txt counts as reused, since its record
    // is taken over without a look at the file.
    EXPECT_EQ(second->version.reused, files - 1);
    const auto rows_after = f.db->list_owned_files(f.coffer.coffer_id).value();
    ASSERT_EQ(rows_after.size(), rows_before.size());
    std::vector<std::string> differing;
    for (std::size_t i = 0; i < rows_after.size(); ++i) {
      if (!(rows_after[i] == rows_before[i])) differing.push_back(rows_after[i].path);
    }
    EXPECT_EQ(differing, std::vector<std::string>{prefix + name(10, 50)});
    // The expected entries are those of the first version with the one told file replaced by its
    // new entry. Any other difference, such as the new content of d3/f1.txt or a lost l.txt, makes
    // the comparison fail.
    EXPECT_EQ(second->version.manifest->entries, [&] {
      auto entries = first->version.manifest->entries;
      for (auto& e : entries) {
        if (e.path == prefix + name(10, 50)) e = *std::find_if(second->version.manifest->entries.begin(),
                                                                second->version.manifest->entries.end(),
                                                                [&](const auto& s) { return s.path == e.path; });
      }
      return entries;
    }());

    // A whole pass sees the other one.
    auto third = f.pass();
    ASSERT_TRUE(third) << third.error().message();
    // Now d3/f1.txt is the one read again, while d10/f50.txt is taken over from the row the second
    // pass wrote.
    EXPECT_EQ(third->version.reused, files - 1);
  }
}

TEST(PublishingPass, RefusesACofferNotOwnedAndAnAppCofferWhoseDriveIsGone) {
  {
    PassFixture f;
    SharingContext c = f.sharing();
    // No row in the store has this id, so the pass ends before it has a folder to walk.
    c.coffer_id = CofferId{};
    auto r = f.pass(std::nullopt, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this device does not own that coffer");
  }
  {
    // An app coffer needs its drive marker in the root folder. The folder exists and holds a file
    // here, so it is the missing marker alone that counts as a missing drive.
    PassFixture f(store::CofferKind::App);
    f.write("a.txt", "x");
    auto r = f.pass();
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<ShareError::DriveMissing>());
    EXPECT_EQ(r.error().get_if<ShareError::DriveMissing>()->path, f.coffer.root_path);
    // The refusal comes before anything has reached the server.
    EXPECT_TRUE(f.server->served.empty());
    // Writing the marker is the only change, and the same pass then goes through.
    ASSERT_TRUE(locks::write_drive_marker(f.coffer.root_path, f.coffer.coffer_id));
    EXPECT_TRUE(f.pass());
  }
  {
    // A command-line coffer's folder is never checked for a marker.
    PassFixture f(store::CofferKind::Cli);
    f.write("a.txt", "x");
    EXPECT_TRUE(f.pass());
  }
}

TEST(PublishingPass, PartialVersionsOnlyWhenAskedAndOnlyWhenTheyDiffer) {
  PassFixture f;
  // 300 files are more than the 256 of one batch, so the pass has a second batch of 44. The names
  // f1000 to f1299 are equally long, so their text order is their number order.
  for (int i = 0; i < 300; ++i) {
    std::string name = std::to_string(1000 + i);
    f.write(name.insert(0, 1, 'f'), std::to_string(i));
  }
  // Without timing: no version but the final one, however long the pass.
  auto plain = f.pass();
  ASSERT_TRUE(plain);
  EXPECT_TRUE(f.seen.versions.empty());
  EXPECT_EQ(f.seen.progress.size(), 2u);  // 256, then 300

  // A partial version is due after every batch; the first batch changed one
  // file, so the merge (the batch, then the known rest) differs from the known entries.
  f.write("f1000", "changed");
  f.seen = {};
  auto timed = f.pass(PartialTiming{std::chrono::seconds(0), std::chrono::seconds(0)});
  ASSERT_TRUE(timed);
  // One version although there are two batches: after the second one nothing differs from what has
  // been published already. The first pass left a signed record, so no early empty version is sent
  // either.
  ASSERT_EQ(f.seen.versions.size(), 1u);
  EXPECT_TRUE(f.seen.versions[0]->partial);
  EXPECT_EQ(f.seen.versions[0]->entries.size(), 300u);
  // The single change lay in the first batch, so the partial version already has the entries of
  // the final one.
  EXPECT_EQ(f.seen.versions[0]->entries, timed->version.manifest->entries);

  // Nothing changed: the merge equals the known entries and no partial version is published.
  f.seen = {};
  ASSERT_TRUE(f.pass(PartialTiming{std::chrono::seconds(0), std::chrono::seconds(0)}));
  EXPECT_TRUE(f.seen.versions.empty());
}

// The rule kept here is that an entry whose path is a symbolic link is not walked, even when the
// stored path ends in a slash. The system follows a link named with a trailing slash, so looking
// at the path as stored would show a plain folder.
TEST(PublishingPass, ARowSentThroughALinkWithASlashNeverPublishesWhereTheLinkPointsLater) {
  PassFixture f;
  f.write("a.txt", "x");
  fs::create_directories(f.root / "photos");
  std::ofstream(f.root / "photos" / "p.jpg") << "jpg";
  fs::create_directories(f.root / "secret");
  std::ofstream(f.root / "secret" / "id_key") << "private";
  fs::create_directories(f.root / "real");
  std::ofstream(f.root / "real" / "b.txt") << "b";
  fs::create_directory_symlink(f.root / "photos", f.root / "link");
  // Rows as a coffer sent through "link/" stored them, and a real folder's row with its slash.
  store::LinkedEntry through{"Photos", (f.root / "link").string() + "/", true, std::nullopt, 1, false};
  // The counterpart: a real folder stored with "/." at its end must still be published, so the
  // ending alone is no ground for leaving an entry out.
  store::LinkedEntry real{"Real", (f.root / "real").string() + "/.", true, std::nullopt, 1, false};
  ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id, through));
  ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id, real));
  // Partial versions at every batch, so that each manifest published is seen.
  const PartialTiming every_batch{std::chrono::seconds(0), std::chrono::seconds(0)};
  auto first = f.pass(every_batch);
  ASSERT_TRUE(first);

  // The link repointed at a folder holding a secret, then a pass.
  fs::remove(f.root / "link");
  fs::create_directory_symlink(f.root / "secret", f.root / "link");
  auto second = f.pass(every_batch);
  ASSERT_TRUE(second);
  // `seen` is not cleared between the passes, so this holds the partial versions of both; the two
  // final manifests are added because they are not sent as events.
  std::vector<SharedManifest> all = f.seen.versions;
  all.push_back(first->version.manifest);
  all.push_back(second->version.manifest);
  for (const auto& m : all) {
    for (const std::string& path : paths_of(*m)) {
      EXPECT_EQ(path.find("id_key"), std::string::npos) << path;
      EXPECT_FALSE(path.starts_with("Photos/")) << path;
    }
  }
  EXPECT_EQ(paths_of(*second->version.manifest), (std::vector<std::string>{"Real/b.txt", "a.txt"}));
  for (const std::string& path : f.recorded_paths()) EXPECT_EQ(path.find("id_key"), std::string::npos) << path;
  // The last report belongs to the second pass and names the entry as missing, so leaving it out
  // is not silent.
  EXPECT_EQ(f.seen.walk_reports.back(), std::vector<std::string>{"Photos"});
}

TEST(PublishingPass, ALinkedEntryAddedMidPassIsALayoutChangeAndTheBatchIsNotRecorded) {
  PassFixture f;
  f.write("a.txt", "x");
  fs::create_directories(f.root / "other");
  // The early empty version is sent after the layout was loaded and before any file is hashed,
  // which puts the new entry in the store before the first batch is to be recorded.
  f.also = [&](const PassEvent& e) {
    if (!std::holds_alternative<PassEvent::NewVersion>(e.kind)) return;
    store::LinkedEntry added{"other", f.root / "other", true, std::nullopt, 1, false};
    // A failed ASSERT leaves only this lambda; the test is marked as failed, but the pass goes on.
    ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id, added));
  };
  // The timing is needed: without it no early version is sent and the hook would not run. The
  // added folder is empty, so it is the entry itself that makes the layout differ, not a new file.
  auto r = f.pass(PartialTiming{std::chrono::hours(1), std::chrono::hours(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ShareError::LayoutChanged>());
  EXPECT_TRUE(f.recorded_paths().empty());
}

TEST(PublishingPass, AnEmptyCofferPrunesAllRowsAndClearsItsOutboards) {
  PassFixture f;
  // Large enough to have an outboard, so the second pass has a real one to delete besides the
  // leftover written below.
  f.write("a.txt", std::string(40'000, 'a'));
  ASSERT_TRUE(f.pass());
  fs::remove(f.coffer.root_path / "a.txt");
  const fs::path outboards = manifest::outboards_dir(f.cache);
  std::ofstream(outboards / ".0123456789abcdef.obao.partial") << "left by a crash";
  auto r = f.pass();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->version.manifest->entries.empty());
  EXPECT_TRUE(f.recorded_paths().empty());
  EXPECT_TRUE(fs::is_empty(outboards));
}

TEST(PublishingPass, AFailedPruneFailsThePassAfterItsVersionIsPublished) {
  PassFixture f;
  f.write("a.txt", "x");
  auto first = f.pass();
  ASSERT_TRUE(first);
  fs::remove(f.coffer.root_path / "a.txt");
  f.write("b.txt", "y");
  // Makes just this store operation fail; recording rows and storing the signed record still work.
  f.store->fail("prune_owned_files", FaultyStateStore::busy());
  auto r = f.pass();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ShareError::Store>()) << r.error().debug();
  // The stored record has moved on although the pass gave back an error, so an error does not mean
  // that nothing was published.
  EXPECT_NE(f.row().latest_record, first->version.record);
  // The next pass prunes what this one could not.
  f.store->heal();
  // The folder has not changed since, so pruning does not depend on there being a new version.
  ASSERT_TRUE(f.pass());
  EXPECT_EQ(f.recorded_paths(), std::vector<std::string>{"b.txt"});
}

TEST(PublishingPass, OutboardsLeftBehindDoNotFailThePass) {
  PassFixture f;
  f.write("a.txt", "x");
  ASSERT_TRUE(f.pass());
  // Gives the second pass something new to publish, so the check on new_version means something.
  f.write("b.txt", "y");
  platform::log::testing::CaptureLog log("lumbrel_core::share::pass=warn");
  // An outboards "folder" that is a file cannot be listed.
  fs::remove_all(manifest::outboards_dir(f.cache));
  std::ofstream(manifest::outboards_dir(f.cache)) << "not a folder";
  auto r = f.pass();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->version.new_version);
  // The log is the only place where this failure shows, as the outcome is a success.
  EXPECT_TRUE(log.contains("old outboards could not be removed"));
}

TEST(PublishingPass, TheDataFolderInsideTheSharedFolderIsNeverShared) {
  PassFixture f;
  f.write("a.txt", "x");
  SharingContext c = f.sharing();
  // Only the context's data folder is moved into the shared folder. The two files written there
  // lie at different depths, so the whole subtree has to be left out and not just its top.
  c.data_folder = f.coffer.root_path / "Lumbrel";
  f.write("Lumbrel/state.sqlite", "db");
  f.write("Lumbrel/cache/ab/latest-manifest.blob", "m");
  auto r = f.pass(std::nullopt, c);
  ASSERT_TRUE(r);
  EXPECT_EQ(paths_of(*r->version.manifest), std::vector<std::string>{"a.txt"});
}

TEST(PublishingPass, LinkedEntriesThatCannotBeWalkedAreReported) {
  PassFixture f;
  f.write("a.txt", "x");
  // A linked folder that was never created. The pass still succeeds, and exactly one report names
  // the entry.
  store::LinkedEntry gone{"Gone", f.root / "gone", true, std::nullopt, 1, false};
  ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id, gone));
  auto r = f.pass();
  ASSERT_TRUE(r);
  EXPECT_EQ(f.seen.walk_reports, std::vector<std::vector<std::string>>{{"Gone"}});
}

}  // namespace
}  // namespace lumbrel_core::share::pass

/*
 * Tests the make step on real files in a temporary coffer, and then the version files the keeper
 * builds from its results. A fixture writes files, takes their blob hash to form a job, and runs
 * the make with a disk registry and a stop flag. Because a job keeps the hash of the moment it was
 * formed, a test makes it stale by editing, removing or replacing the file afterwards. The last
 * test stores made rows, some spoiled on purpose, and checks which entries count as ready.
 */
#include "lumbrel-core/share/files_keeper/make.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "lumbrel-core/base/file_stamp.hpp"
#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/disk/registry.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/share/files_keeper/version.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "lumbrel-core/transport/served_version.hpp"
#include "platform/fs/testing/modes_hold.hpp"

namespace lumbrel_core::share::files_keeper {
namespace {

namespace fs = std::filesystem;

struct MakeFixture {
  testing::CofferDb db;
  fs::path shared = db.coffer.root_path;
  fs::path outboards = manifest::outboards_dir(db.cache);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  MakeFixture() { fs::create_directories(shared); }

  void write(const std::string& name, std::size_t size, char fill = 'x') {
    fs::create_directories((shared / name).parent_path());
    std::ofstream(shared / name, std::ios::binary) << std::string(size, fill);
  }
  // Hashes with no outboard folder and no read hooks, so it leaves no outboard behind and does not
  // heed the stop flag. The result is used unchecked: the file must exist and be readable.
  Hash blob_of(const std::string& name) {
    return Hash(manifest::hash_shared_file(name, shared / name, db.cipher, nullptr, std::nullopt)->entry.hash);
  }
  MakeOutcome make(MakeJob job) {
    manifest::CofferLayout layout;
    layout.root.path = shared;
    return make_file_blob({std::move(job), layout, db.cache, db.cipher, stop, false,
                           disk::new_disk_registry(std::make_shared<disk::SystemSteadyClock>())});
  }
  // Facts are padded to one per path, as the make looks them up by the path's index. The entry
  // number 3 is arbitrary and is only expected back in the outcome.
  MakeJob job(const std::vector<std::string>& paths, std::vector<EntryFacts> facts = {}) {
    facts.resize(paths.size());
    return MakeJob{blob_of(paths[0]), 3, paths, facts};
  }
};

// The ctime is left at 0 on purpose: the make records a further path only if its recorded ctime is
// 0.
EntryFacts facts_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);
  return {true, static_cast<std::uint64_t>(st.st_size), file_time_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), 0};
}

TEST(MakeFileBlob, MakesTheBlobAndItsOutboardOnlyBeyondOneGroup) {
  MakeFixture f;
  f.write("small", 100);
  f.write("big", 300'000);
  auto small = f.make(f.job({"small"}));
  ASSERT_TRUE(std::holds_alternative<make_outcome::Made>(small));
  // The outboard folder may be absent or empty; either shows that a blob within one group gets no
  // outboard.
  EXPECT_FALSE(fs::exists(f.outboards) && !fs::is_empty(f.outboards));
  const auto& made = std::get<make_outcome::Made>(small);
  ASSERT_EQ(made.rows.size(), 1u);
  EXPECT_EQ(made.entry, 3u);
  EXPECT_TRUE(made.rows[0].plaintext_hash);
  EXPECT_EQ(made.rows[0].size, 100u);
  EXPECT_EQ(made.rows[0].mtime_ns, facts_of(f.shared / "small").mtime_ns);
  // The whole stamp, as a pass records it: an edit keeping size and time is seen.
  struct stat st {};
  ASSERT_EQ(::lstat((f.shared / "small").c_str(), &st), 0);
  EXPECT_EQ(made.rows[0].ctime_ns, base::file_stamp_of(st).ctime_ns);
  EXPECT_EQ(made.rows[0].inode, static_cast<std::uint64_t>(st.st_ino));

  const MakeJob big = f.job({"big"});
  ASSERT_TRUE(std::holds_alternative<make_outcome::Made>(f.make(big)));
  const fs::path ob = manifest::outboard_file_path(f.outboards, big.hash.as_bytes());
  const auto blob_size = transport::made_blob_size(*f.db.cipher, 300'000);
  EXPECT_EQ(fs::file_size(ob), transport::made_outboard_length(blob_size));
  // Made again: the equal outboard stays (same inode), no temporary is left.
  struct stat before {};
  ::stat(ob.c_str(), &before);
  ASSERT_TRUE(std::holds_alternative<make_outcome::Made>(f.make(big)));
  struct stat after {};
  ::stat(ob.c_str(), &after);
  // An outboard written anew and renamed into place would have another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(f.outboards), fs::directory_iterator()), 1);
}

// All files have the same content, so only the facts decide. "b" matches and is recorded, "c" is
// off by one nanosecond, "d" by one byte, and "e" has no recorded facts.
TEST(MakeFileBlob, FurtherEntriesAreRecordedOnlyWhenTheirFactsStillHold) {
  MakeFixture f;
  f.write("a", 5000, 'q');
  f.write("b", 5000, 'q');
  f.write("c", 5000, 'q');
  f.write("d", 5000, 'q');
  EntryFacts other_time = facts_of(f.shared / "c");
  other_time.mtime_ns += 1;
  EntryFacts other_size = facts_of(f.shared / "d");
  other_size.size += 1;
  // "e" was never written: with nothing recorded it is skipped before its path is looked at.
  auto out = f.make(f.job({"a", "b", "c", "d", "e"},
                          {EntryFacts{}, facts_of(f.shared / "b"), other_time, other_size, EntryFacts{}}));
  ASSERT_TRUE(std::holds_alternative<make_outcome::Made>(out));
  const auto& rows = std::get<make_outcome::Made>(out).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, "a");
  // The plaintext hash of "b" is the one taken from "a", since "b" itself is not read.
  EXPECT_EQ(rows[1].path, "b");
  EXPECT_EQ(rows[1].plaintext_hash, rows[0].plaintext_hash);
}

TEST(MakeFileBlob, ChangedMissingOddAndStoppedFiles) {
  MakeFixture f;
  f.write("file", 300'000);
  const MakeJob job = f.job({"file"});
  f.write("file", 300'000, 'y');  // changed since the version, read consistently
  EXPECT_TRUE(std::holds_alternative<make_outcome::Changed>(f.make(job)));
  // The outboard is named after the content that was read, so the stale job's hash gets none.
  EXPECT_TRUE(fs::exists(manifest::outboard_file_path(f.outboards, f.blob_of("file").as_bytes())));
  EXPECT_FALSE(fs::exists(manifest::outboard_file_path(f.outboards, job.hash.as_bytes())));

  fs::remove(f.shared / "file");
  // A missing file is neither a permission nor a disk error, so it is Failed and not Unreadable.
  EXPECT_TRUE(std::holds_alternative<make_outcome::Failed>(f.make(job)));
  // The link's target may well be readable; the make must still refuse to follow it out of the
  // folder.
  fs::create_symlink("/etc/hostname", f.shared / "file");
  EXPECT_TRUE(std::holds_alternative<make_outcome::Failed>(f.make(job)));
  fs::remove(f.shared / "file");
  ASSERT_EQ(::mkfifo((f.shared / "file").c_str(), 0600), 0);
  EXPECT_TRUE(std::holds_alternative<make_outcome::Failed>(f.make(job)));  // never opened: does not hang

  f.write("other", 300'000);
  f.stop->store(true);
  // Forming the job still works with the flag set; only the make's own reads ask for it.
  auto stopped = f.make(f.job({"other"}));
  ASSERT_TRUE(std::holds_alternative<make_outcome::Failed>(stopped));
  EXPECT_NE(std::get<make_outcome::Failed>(stopped).error.find("sharing stopped"), std::string::npos);
}

TEST(MakeFileBlob, AFileItMayNotReadIsUnreadableNotAFailureToRetry) {
  MakeFixture f;
  f.write("secret", 100);
  f.write("folder/inside", 100);
  // Both jobs are formed while the modes still allow reading, as the hash needs the content.
  const MakeJob secret = f.job({"secret"});
  const MakeJob inside = f.job({"folder/inside"});
  platform::fs::testing::ModesHold modes;
  // The two modes fail at different steps. "secret" can still be examined by lstat and fails when
  // opened; the file in "folder" already fails at lstat, as its folder may not be searched.
  fs::permissions(f.shared / "secret", fs::perms::none);
  fs::permissions(f.shared / "folder", fs::perms::none);
  const MakeOutcome got[] = {f.make(secret), f.make(inside)};
  // Modes are put back before any assertion can leave the test, so the folder can be cleaned up.
  fs::permissions(f.shared / "secret", fs::perms::owner_all);
  fs::permissions(f.shared / "folder", fs::perms::owner_all);
  for (const MakeOutcome& out : got) {
    ASSERT_TRUE(std::holds_alternative<make_outcome::Unreadable>(out));
    EXPECT_NE(std::get<make_outcome::Unreadable>(out).error.find("ermission denied"), std::string::npos)
        << std::get<make_outcome::Unreadable>(out).error;
  }
}

TEST(MakeFileBlob, TimesBefore1970AreZero) {
  // A negative second gives 0 even though the nanoseconds are in range.
  EXPECT_EQ(file_time_ns(-1, 999'999'999), 0u);
  EXPECT_EQ(file_time_ns(0, 5), 5u);
  EXPECT_EQ(file_time_ns(2, 1), 2'000'000'001u);
  MakeFixture f;
  f.write("old", 10);
  // The access time comes first, then the modification time, which is the one checked below.
  const timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.shared / "old").c_str(), times, 0), 0);
  auto out = f.make(f.job({"old"}));
  ASSERT_TRUE(std::holds_alternative<make_outcome::Made>(out));
  EXPECT_EQ(std::get<make_outcome::Made>(out).rows[0].mtime_ns, 0u);
}

// Each case is made for real and then spoiled in one way, in its outboard or its row, to show what
// readiness depends on.
TEST(KeeperVersionFiles, AnEntryIsReadyWithARowOfBothHashesAndItsOutboard) {
  MakeFixture f;
  struct Case {
    const char* name;
    std::size_t size;
    bool plaintext_hash;
    bool other_blob;
    int outboard_delta;  // bytes added to the made outboard; -100 removes it
    bool servable;
  };
  const Case cases[] = {
      {"a-ready", 300'000, true, false, 0, true},
      {"b-one-byte-short", 300'000, true, false, -1, false},
      {"c-no-outboard", 300'000, true, false, -100, false},
      {"d-no-plaintext-hash", 300'000, false, false, 0, false},
      {"e-other-blob", 300'000, true, true, 0, false},
      {"f-one-group-no-outboard", 16'384 - 200, true, false, -100, true},
  };
  auto m = std::make_shared<manifest::Manifest>();
  std::vector<store::OwnedFile> rows;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Each case gets its own fill character and so its own blob hash. With equal content the
    // 300000 byte cases would share one outboard, and removing it for one would spoil the others.
    f.write(c.name, c.size, static_cast<char>('a' + i));
    auto made = f.make(f.job({c.name}));
    ASSERT_TRUE(std::holds_alternative<make_outcome::Made>(made)) << c.name;
    store::OwnedFile row = std::get<make_outcome::Made>(made).rows[0];
    const fs::path ob = manifest::outboard_file_path(f.outboards, row.blob_hash);
    if (c.outboard_delta == -100) fs::remove(ob);
    else if (c.outboard_delta != 0) fs::resize_file(ob, fs::file_size(ob) + c.outboard_delta);
    m->entries.push_back({c.name, c.size, 0, row.blob_hash});
    if (!c.plaintext_hash) row.plaintext_hash.reset();
    // One flipped bit makes the row name another blob. The manifest entry was added before with
    // the true hash, so the two disagree.
    if (c.other_blob) row.blob_hash[5] ^= 1;
    rows.push_back(row);
  }
  // The made blob of the one-group case fits one group.
  ASSERT_LE(transport::made_blob_size(*f.db.cipher, cases[5].size), 16'384u);
  ASSERT_TRUE(f.db.store->upsert_owned_file(f.db.coffer.coffer_id, rows));
  Bytes32 mh{};
  mh[0] = 9;
  auto files = keeper_version_files(f.db.store, f.db.coffer.coffer_id, f.db.cache, f.db.cipher, m, mh);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(files->entries[i].servable, cases[i].servable) << cases[i].name;
    // Recorded means that a row with the entry's blob hash exists. A row without its plaintext
    // hash, or with a bad outboard, is still recorded though not servable.
    EXPECT_EQ(files->entries[i].facts.recorded, !cases[i].other_blob) << cases[i].name;
    EXPECT_EQ(files->ready.contains(Hash(m->entries[i].hash)), cases[i].servable) << cases[i].name;
  }
  EXPECT_EQ(files->manifest_hash, mh);
  EXPECT_EQ(files->layout.root.path, f.shared);
  // A database read that fails must give an error for the whole version, not a version with its
  // files missing.
  f.db.store->fail("for_each_owned_file", lumbrel_core::testing::store_faults::FaultyStateStore::busy());
  EXPECT_FALSE(keeper_version_files(f.db.store, f.db.coffer.coffer_id, f.db.cache, f.db.cipher, m, mh));
}

}  // namespace
}  // namespace lumbrel_core::share::files_keeper

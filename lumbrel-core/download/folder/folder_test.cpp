#include "lumbrel-core/download/folder/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::download::folder {
namespace {

namespace fs = std::filesystem;
using K = EntryPlan::Kind;
using Rows = std::vector<store::DownloadedFile>;

class Plan : public ::testing::Test {
 protected:
  // An entry of the version whose file holds `content`, as the owner would make it.
  manifest::ManifestEntry entry(const std::string& path, const std::string& content) {
    const fs::path source = sender_ / std::to_string(made_++);
    std::ofstream(source, std::ios::binary) << content;
    auto hashed = manifest::hash_shared_file(path, source, cipher_, nullptr, std::nullopt);
    EXPECT_TRUE(hashed);
    return hashed->entry;
  }
  void put(const std::string& saved, const std::string& content) {
    fs::create_directories((here() / saved).parent_path());
    std::ofstream(here() / saved, std::ios::binary | std::ios::trunc) << content;
  }
  // A landed file and its record.
  store::DownloadedFile land(const manifest::ManifestEntry& e, const std::string& content,
                             const std::string& saved = {}) {
    const std::string at = saved.empty() ? e.path : saved;
    put(at, content);
    return store::DownloadedFile{e.path, at, e.size, stamp(at).mtime_ns, 0, e.hash};
  }
  FileStamp stamp(const std::string& saved) {
    struct stat st {};
    EXPECT_EQ(::lstat((here() / saved).c_str(), &st), 0);
    return files::file_stamp_of(st);
  }
  void touch(const std::string& saved, long secs) {
    const struct timeval times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes((here() / saved).c_str(), times), 0);
  }
  std::expected<FolderPlan, DownloadError> plan(std::vector<manifest::ManifestEntry> entries, const Rows& rows = {},
                                                const std::vector<std::string>& left_out = {}) {
    manifest_.entries = std::move(entries);
    return plan_version_for_folder(here(), manifest_, rows, left_out, cipher_, &hashed_);
  }
  const fs::path& here() const { return receiving_.path(); }
  static std::vector<K> kinds(const FolderPlan& p) {
    std::vector<K> out;
    for (const auto& e : p.entries) out.push_back(e.kind);
    return out;
  }

  platform::fs::testing::TempDir sender_;
  platform::fs::testing::TempDir receiving_;
  std::shared_ptr<const blob::BlobCipher> cipher_ =
      blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, platform::crypto::random_secret<32>());
  manifest::Manifest manifest_;
  std::size_t made_ = 0;
  std::size_t hashed_ = 0;
};

TEST_F(Plan, EmptyFolderThenLandedThenChangedByHand) {
  const auto a = entry("a.txt", "alpha");
  const auto b = entry("docs/b.txt", "beta");
  const auto c = entry("docs/c.txt", "gamma");
  const auto d = entry("z.txt", "delta");

  auto first = plan({a, b, c, d});
  ASSERT_TRUE(first);
  EXPECT_EQ(kinds(*first), (std::vector<K>{K::Fetch, K::Fetch, K::Fetch, K::Fetch}));
  EXPECT_TRUE(first->forget.empty() && first->found_in_place.empty() && first->renamings.empty());
  EXPECT_EQ(first->kept_from_earlier, 0u);
  EXPECT_EQ(first->saved_paths, (std::vector<std::optional<std::string>>(4)));

  // Landed as planned and nothing touched: all there through the records, nothing hashed.
  const Rows rows{land(a, "alpha"), land(b, "beta"), land(c, "gamma"), land(d, "delta")};
  auto again = plan({a, b, c, d}, rows);
  ASSERT_TRUE(again);
  EXPECT_EQ(kinds(*again), (std::vector<K>{K::AlreadyThere, K::AlreadyThere, K::AlreadyThere, K::AlreadyThere}));
  EXPECT_EQ(hashed_, 0u);
  EXPECT_TRUE(again->forget.empty() && again->found_in_place.empty());

  // The receiver edits a.txt and only touches docs/b.txt; the sender changes both; c.txt
  // is removed by hand and z.txt by the sender.
  put("a.txt", "alpha, edited");
  touch("a.txt", 1'600'000'000);
  touch("docs/b.txt", 1'600'000'100);
  fs::remove(here() / "docs" / "c.txt");
  const auto a2 = entry("a.txt", "alpha 2");
  const auto b2 = entry("docs/b.txt", "beta 2");
  const auto e = entry("e.txt", "epsilon");  // put there by hand before it was received
  put("e.txt", "epsilon");
  auto third = plan({a2, b2, c, e}, rows);
  ASSERT_TRUE(third);
  EXPECT_EQ(kinds(*third), (std::vector<K>{K::Occupied, K::Replace, K::Fetch, K::AlreadyThere}));
  EXPECT_EQ(third->entries[1].now, stamp("docs/b.txt"));
  EXPECT_EQ(third->entries[1].now.mtime_ns, 1'600'000'100'000'000'000u);
  EXPECT_EQ(third->found_in_place,
            (Rows{{"e.txt", "e.txt", e.size, stamp("e.txt").mtime_ns, stamp("e.txt").ctime_ns, e.hash,
                   stamp("e.txt").inode}}));
  // z.txt is no longer in the version but still lies there.
  EXPECT_EQ(third->kept_from_earlier, 1u);
  EXPECT_TRUE(third->forget.empty());
  fs::remove(here() / "z.txt");
  auto fourth = plan({a2, b2, c, e}, rows);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->forget, std::vector<std::string>{"z.txt"});
  EXPECT_EQ(fourth->kept_from_earlier, 0u);
}

// A landed file recorded with its whole stamp (size, modification time,
// change time, inode), then something happens to it, and the next version
// changes it: what the planner makes of it, and how many files it read.
TEST_F(Plan, ALandedFileIsJudgedByItsWholeStamp) {
  constexpr std::int64_t landed_at = 1'600'000'000;
  const auto set_time = [&](const std::string& saved) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {landed_at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (here() / saved).c_str(), times, 0), 0);
  };
  // The same bytes written anew at the place, under a new inode, its time put back.
  const auto written_anew = [&](const std::string& saved, const std::string& content) {
    const fs::path aside = here() / (saved + ".aside");
    std::ofstream(aside, std::ios::binary) << content;
    fs::rename(aside, here() / saved);
    set_time(saved);
  };
  // Other bytes of the same size, its time put back.
  const auto edited = [&](const std::string& saved) {
    put(saved, "OLDER");
    set_time(saved);
  };
  struct Case {
    std::string what;
    std::function<void(const std::string&)> happen;
    bool row_from_before;  // recorded before change times were kept: ctime and inode 0
    K plan;
    std::size_t read;
  };
  const std::vector<Case> cases{
      {"untouched", [](const std::string&) {}, false, K::Replace, 0},
      {"content edited, size and time kept", edited, false, K::Occupied, 1},
      {"only its time set again (touch -r)", [&](const std::string& s) { set_time(s); }, false, K::Replace, 1},
      {"copied back from a backup with its times", [&](const std::string& s) { written_anew(s, "older"); }, false,
       K::Replace, 1},
      {"a backup of other content with its times", [&](const std::string& s) { written_anew(s, "OLDER"); }, false,
       K::Occupied, 1},
      {"recorded before change times were kept, untouched", [](const std::string&) {}, true, K::Replace, 0},
      {"recorded before change times were kept, content edited", edited, true, K::Replace, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string saved = "f" + std::to_string(i) + ".txt";
    const auto old = entry(saved, "older");
    put(saved, "older");
    set_time(saved);
    const FileStamp landed = stamp(saved);
    store::DownloadedFile row{saved, saved, landed.size, landed.mtime_ns, landed.ctime_ns, old.hash, landed.inode};
    if (c.row_from_before) row.ctime_ns = row.inode = 0;
    // Change times move on a clock tick; make sure one passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.happen(saved);
    ASSERT_EQ(stamp(saved).mtime_ns, landed.mtime_ns);
    auto planned = plan({entry(saved, "newer")}, Rows{row});
    ASSERT_TRUE(planned);
    EXPECT_EQ(kinds(*planned), std::vector<K>{c.plan});
    EXPECT_EQ(hashed_, c.read);
    if (c.plan == K::Replace) {
      EXPECT_EQ(planned->entries[0].now, stamp(saved));
    }
  }
}

TEST_F(Plan, ThingsInTheWay) {
  platform::log::testing::CaptureLog log("warn");
  const auto a = entry("a/b.txt", "in a folder");
  const auto fifo = entry("fifo", "data");
  const auto linked = entry("linked/x", "x");
  const auto own = entry("own", "o");
  const auto placed_elsewhere = entry("p/q", "q");
  put("a", "a plain file where the folder a should be");
  ASSERT_EQ(::mkfifo((here() / "fifo").c_str(), 0600), 0);
  fs::create_directory(here() / "elsewhere");
  fs::create_directory_symlink(here() / "elsewhere", here() / "linked");
  fs::create_directory(here() / "own");
  put("recorded", "a file recorded from an earlier version");
  put("moved", "the saved folder of p became a file");
  const Rows rows{{"old", "recorded", 1, stamp("recorded").mtime_ns, 0, {}},
                  {"p/q", "moved/q", 1, 0, 0, placed_elsewhere.hash}};

  auto p = plan({a, fifo, linked, own, placed_elsewhere}, rows);
  ASSERT_TRUE(p);
  // The folder a gets another name; the FIFO is never opened; a link on the way
  // leaves the entry out; a folder at a file's place moves the file.
  EXPECT_EQ(kinds(*p), (std::vector<K>{K::Fetch, K::Occupied, K::Fetch, K::Fetch, K::Fetch}));
  EXPECT_EQ(p->saved_paths, (std::vector<std::optional<std::string>>{"a (2)/b.txt", std::nullopt, "linked (2)/x",
                                                                     "own (2)", std::nullopt}));
  EXPECT_EQ(p->forget, std::vector<std::string>{"p/q"});
  EXPECT_EQ(p->kept_from_earlier, 1u);
  EXPECT_EQ(log.count("a recorded place is no longer free here; chosen again"), 1u);
}

TEST_F(Plan, PlacesThatCannotTakeTheFile) {
  platform::log::testing::CaptureLog log("warn");
  const auto deep = entry("x/y/z.txt", "z");
  const auto link_at = entry("l", "l");
  fs::create_directories(here() / "x");
  fs::create_directory_symlink(here() / "x", here() / "x" / "y");
  fs::create_symlink(here() / "x", here() / "l");
  // Recorded places: one through a link is refused here; one the name rules
  // refuse is chosen again, as a new place would be.
  const auto kept = entry("k", "k");
  const Rows rows{{"x/y/z.txt", "x/y/z.txt", 1, 0, 0, {}}, {"l", "l", 1, 0, 0, {}}, {"k", "k.", 1, 0, 0, {}}};
  // A place whose whole path is longer than the file system takes: refused for its name.
  std::string too_deep;
  for (int i = 0; i < 20; ++i) too_deep += std::string(250, static_cast<char>('a' + i)) + "/";
  const auto deeper = entry(too_deep + "f", "f");
  auto p = plan({deeper, kept, link_at, deep}, rows);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(kinds(*p), (std::vector<K>{K::CannotPlace, K::Fetch, K::CannotPlace, K::Fetch}));
  // What stood in the way, for the words the user sees.
  EXPECT_EQ(p->entries[0].in_the_way, EntryPlan::InTheWay::Name);
  EXPECT_EQ(p->entries[2].in_the_way, EntryPlan::InTheWay::Shortcut);
  EXPECT_EQ(p->saved_paths[1], std::nullopt);
  EXPECT_EQ(p->saved_paths[3], "x/y (2)/z.txt");
  EXPECT_EQ(log.count("a file left out: no savable place was found for it"), 1u);
  EXPECT_EQ(log.count("a file left out: a shortcut is at its place"), 1u);
}

TEST_F(Plan, LeftOutTotalsAndTheirRecords) {
  const auto d1 = entry("docs/1", "1");
  const auto d2 = entry("docs/2", "22");
  const auto d3 = entry("docs/sub/3", "333");
  const auto keep = entry("media/keep", "k");
  const auto r1 = entry("media/raw/1", "4444");
  const auto r2 = entry("media/raw/2", "55555");
  const Rows rows{land(d1, "1")};
  auto p = plan({d1, d2, d3, keep, r1, r2}, rows, {"docs", "media/raw", "gone"});
  ASSERT_TRUE(p);
  EXPECT_EQ(kinds(*p), (std::vector<K>{K::LeftOut, K::LeftOut, K::LeftOut, K::Fetch, K::LeftOut, K::LeftOut}));
  EXPECT_EQ(p->left_out_totals, (std::vector<LeftOutTotal>{{"docs", 3, 6}, {"media/raw", 2, 9}}));
  // Landed before it was left out: neither forgotten nor counted as from an earlier version.
  EXPECT_TRUE(p->forget.empty());
  EXPECT_EQ(p->kept_from_earlier, 0u);
  EXPECT_TRUE(fs::exists(here() / "docs" / "1"));
}

TEST_F(Plan, LocalHashesAreComputedOncePerPlace) {
  put("f", "content");
  LocalHashes hashes(here(), cipher_);
  const auto e = entry("f", "content");
  EXPECT_EQ(hashes.local_blob_hash(here() / "f"), e.hash);
  put("f", "changed");
  EXPECT_EQ(hashes.local_blob_hash(here() / "f"), e.hash);
  EXPECT_EQ(hashes.local_blob_hash(here() / "missing"), std::nullopt);
  EXPECT_EQ(hashes.hashed(), 2u);
}

}  // namespace
}  // namespace lumbrel_core::download::folder

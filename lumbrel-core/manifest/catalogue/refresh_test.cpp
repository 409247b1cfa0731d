#include "lumbrel-core/manifest/catalogue/refresh.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "lumbrel-core/base/file_stamp.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/testing/modes_hold.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::manifest {
namespace {

namespace fs = std::filesystem;
using platform::error::IoError;

// Counts the paced reads and can change a file once its first pass has ended.
struct FakePacing final : DiskPacing, ReadPacing {
  ReadPacing* handle_for(std::uint64_t) override { return this; }
  void release() override { ++releases; }
  void begin_file() override {
    ++files;
    ended = false;
  }
  std::expected<std::size_t, IoError> read(int fd, std::span<std::uint8_t> out) override {
    ++reads;
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0 && !ended) {
      ended = true;
      if (after_first_pass) after_first_pass();
    }
    return static_cast<std::size_t>(n);
  }
  int releases = 0, files = 0, reads = 0;
  bool ended = false;
  std::function<void()> after_first_pass;
};

class Refreshing : public ::testing::Test {
 protected:
  fs::path write(const fs::path& rel, std::size_t len = 1) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(len, 'x');
    return p;
  }
  CofferLayout layout(std::vector<CatalogueRoot> entries = {}) {
    fs::create_directories(dir_ / "root");
    return {{std::nullopt, dir_ / "root", std::nullopt, true, false}, std::move(entries)};
  }
  // Every batch until the empty one.
  std::vector<std::vector<RefreshedFile>> drain(Catalogue& c, std::uint64_t byte_limit = refresh_byte_limit) {
    std::vector<std::vector<RefreshedFile>> out;
    while (true) {
      auto batch = refresh_catalogue(c, cipher_, refresh_item_limit, byte_limit, &pacing_);
      EXPECT_TRUE(batch) << batch.error().message();
      if (!batch) return out;
      out.push_back(std::move(*batch));
      if (out.back().empty()) return out;
    }
  }
  static std::vector<std::size_t> sizes(const std::vector<std::vector<RefreshedFile>>& batches) {
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
  static std::map<std::string, RefreshedFile> by_path(const std::vector<RefreshedFile>& batch) {
    std::map<std::string, RefreshedFile> out;
    for (const auto& f : batch) out.emplace(f.path(), f);
    return out;
  }

  platform::fs::testing::TempDir dir_;
  std::shared_ptr<const blob::BlobCipher> cipher_ =
      blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, platform::crypto::random_secret<32>());
  FakePacing pacing_;
};

TEST_F(Refreshing, BatchesAndUnchangedFilesAreNotRead) {
  auto empty = walk_roots(layout(), {}, false).value();
  EXPECT_EQ(sizes(drain(empty)), (std::vector<std::size_t>{0}));

  for (int i = 0; i < 300; ++i) write("root/d" + std::to_string(i % 7) + "/f" + std::to_string(i), 10 + i);
  auto first = walk_roots(layout(), {}, false).value();
  const auto hashed = drain(first);
  EXPECT_EQ(sizes(hashed), (std::vector<std::size_t>{256, 44, 0}));
  EXPECT_EQ(pacing_.files, 300);
  EXPECT_EQ(pacing_.releases, 4);  // every call gives its turns back, the empty ones too
  std::vector<OwnedFile> records;
  for (const auto& batch : hashed) {
    for (const auto& f : batch) {
      const auto& p = std::get<RefreshedFile::Present>(f.verdict);
      EXPECT_TRUE(p.hashed);
      EXPECT_TRUE(p.plaintext_hash);
      records.push_back(p.owned_file());
    }
  }

  pacing_.reads = 0;
  auto second = walk_roots(layout(), records, false).value();
  const auto again = drain(second);
  EXPECT_EQ(sizes(again), (std::vector<std::size_t>{256, 44, 0}));
  EXPECT_EQ(pacing_.reads, 0);
  for (std::size_t b = 0; b < 2; ++b) {
    for (std::size_t i = 0; i < again[b].size(); ++i) {
      auto want = std::get<RefreshedFile::Present>(hashed[b][i].verdict);
      want.hashed = false;
      EXPECT_EQ(std::get<RefreshedFile::Present>(again[b][i].verdict), want);
    }
  }
}

TEST_F(Refreshing, ByteLimitIsCheckedBeforeEachItem) {
  for (const char* f : {"root/a", "root/b", "root/c"}) write(f, 200);
  auto c = walk_roots(layout(), {}, false).value();
  EXPECT_EQ(sizes(drain(c, 256)), (std::vector<std::size_t>{2, 1, 0}));
}

TEST_F(Refreshing, Verdicts) {
  for (const char* f : {"root/same", "root/ctime", "root/deleted", "root/to-folder", "root/to-link", "root/to-fifo",
                        "root/sub/escape", "root/old", "outside/escape", "notes.txt", "gone.txt"}) {
    write(f, 5);
  }
  struct timespec old[2] = {{-86'400, 0}, {-86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "root/old").c_str(), old, 0), 0);
  auto l = layout({{std::nullopt, dir_ / "notes.txt", "notes.txt", false, false},
                   {std::nullopt, dir_ / "gone.txt", "gone.txt", false, false},
                   {std::nullopt, dir_ / "no-docs", "Docs", true, false}});

  // Records as a first refresh makes them, plus the files of the missing "Docs".
  auto first = walk_roots(l, {}, false).value();
  std::vector<OwnedFile> records;
  const auto first_batch = refresh_catalogue(first, cipher_).value();
  for (const auto& f : first_batch) {
    records.push_back(std::get<RefreshedFile::Present>(f.verdict).owned_file());
  }
  for (auto& r : records) {
    if (r.path == "ctime") r.ctime_ns = 5;
  }
  records.push_back({"Docs/a", 7, 5'500'000'000, 0, {1}, std::nullopt});

  auto c = walk_roots(l, records, false).value();
  c.items.push_back({"Docs/unrecorded", CatalogueItem::Recorded{}});
  fs::remove(dir_ / "root/deleted");
  fs::remove(dir_ / "gone.txt");
  fs::remove(dir_ / "root/to-folder");
  fs::create_directory(dir_ / "root/to-folder");
  fs::remove(dir_ / "root/to-link");
  fs::create_symlink(dir_ / "outside/escape", dir_ / "root/to-link");
  fs::remove(dir_ / "root/to-fifo");
  ASSERT_EQ(::mkfifo((dir_ / "root/to-fifo").c_str(), 0600), 0);
  // A folder on the way swapped for a link that leads out of the coffer.
  fs::remove_all(dir_ / "root/sub");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "root/sub");

  const auto got = by_path(refresh_catalogue(c, cipher_).value());
  for (const char* gone : {"deleted", "gone.txt", "to-folder", "to-link", "to-fifo", "sub/escape", "Docs/unrecorded"}) {
    ASSERT_TRUE(got.contains(gone)) << gone;
    EXPECT_TRUE(std::holds_alternative<RefreshedFile::Gone>(got.at(gone).verdict)) << gone;
  }
  const auto present = [&](const char* path) { return std::get<RefreshedFile::Present>(got.at(path).verdict); };
  EXPECT_FALSE(present("same").hashed);
  EXPECT_FALSE(present("notes.txt").hashed);
  EXPECT_TRUE(present("ctime").hashed);
  EXPECT_NE(present("ctime").ctime_ns, 5u);  // the file's own, recorded again
  EXPECT_EQ(present("old").mtime_secs, 0u);
  EXPECT_EQ(present("old").mtime_ns, 0u);
  const auto docs = present("Docs/a");
  EXPECT_FALSE(docs.hashed);
  EXPECT_EQ(docs.mtime_secs, 5u);
  EXPECT_EQ(docs.owned_file(), records.back());

  auto all = walk_roots(l, records, true).value();
  const auto rehashed = by_path(refresh_catalogue(all, cipher_).value());
  EXPECT_TRUE(std::get<RefreshedFile::Present>(rehashed.at("same").verdict).hashed);
}

// The inode change time moves with every change, in steps of the kernel's
// coarse clock: waits until a change made now is stamped after `after`.
void wait_for_ctime_after(const fs::path& probe, std::uint64_t after) {
  for (;;) {
    std::ofstream(probe) << "probe";
    struct stat st {};
    ASSERT_EQ(::stat(probe.c_str(), &st), 0);
    if (base::file_stamp_of(st).ctime_ns > after) return;
    std::this_thread::yield();
  }
}

TEST_F(Refreshing, TheStampDecidesWhatIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool old_stamp;  // recorded before change times were kept
    bool read_again;
    bool same_blob;
  };
  // Its content rewritten in place, size and modification time put back.
  const auto rewrite_keeping_times = [](const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    std::ofstream(p, std::ios::binary) << std::string(static_cast<std::size_t>(st.st_size), 'y');
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  const auto touch_keeping_times = [](const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // Another file of the same size and times put in its place (a restore).
  const auto replaced_keeping_times = [&](const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const fs::path other = p.string() + ".new";
    std::ofstream(other, std::ios::binary) << std::string(static_cast<std::size_t>(st.st_size), 'z');
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    fs::rename(other, p);
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, false, false, true},
      {"rewritten", rewrite_keeping_times, false, true, false},
      {"touched", touch_keeping_times, false, true, true},
      {"replaced", replaced_keeping_times, false, true, false},
      {"old-untouched", [](const fs::path&) {}, true, false, true},
      {"old-rewritten", rewrite_keeping_times, true, false, true},
  };
  for (const Case& c : cases) write(fs::path("root") / c.name, 64);
  auto first = walk_roots(layout(), {}, false).value();
  std::vector<OwnedFile> records;
  std::uint64_t latest_ctime = 0;
  const auto made = refresh_catalogue(first, cipher_).value();
  for (const auto& f : made) {
    OwnedFile r = std::get<RefreshedFile::Present>(f.verdict).owned_file();
    EXPECT_NE(r.ctime_ns, 0u) << r.path;
    EXPECT_NE(r.inode, 0u) << r.path;
    latest_ctime = std::max(latest_ctime, r.ctime_ns);
    if (r.path.starts_with("old-")) r.ctime_ns = r.inode = 0;
    records.push_back(std::move(r));
  }
  wait_for_ctime_after(dir_ / "probe", latest_ctime);
  for (const Case& c : cases) c.change(dir_ / "root" / c.name);

  auto again = walk_roots(layout(), records, false).value();
  const auto got = by_path(refresh_catalogue(again, cipher_).value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto was = std::find_if(records.begin(), records.end(), [&](const OwnedFile& r) { return r.path == c.name; });
    ASSERT_NE(was, records.end());
    ASSERT_TRUE(got.contains(c.name));
    const auto now = std::get<RefreshedFile::Present>(got.at(c.name).verdict);
    EXPECT_EQ(now.hashed, c.read_again);
    EXPECT_EQ(now.hash == was->blob_hash, c.same_blob);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "root" / c.name).c_str(), &st), 0);
    // What is recorded now is the file's stamp as it is.
    EXPECT_EQ(now.ctime_ns, base::file_stamp_of(st).ctime_ns);
    EXPECT_EQ(now.inode, base::file_stamp_of(st).inode);
  }
}

TEST_F(Refreshing, AFileDatedAfter2262KeepsItsSecondsAndAStampTheDatabaseHolds) {
  const fs::path p = write("root/future", 10);
  constexpr std::int64_t year_2300 = 10'413'792'000;
  const struct timespec times[2] = {{year_2300, 5}, {year_2300, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto first = walk_roots(layout(), {}, false).value();
  const auto made = std::get<RefreshedFile::Present>(refresh_catalogue(first, cipher_).value().at(0).verdict);
  EXPECT_EQ(made.mtime_secs, static_cast<std::uint64_t>(year_2300));
  EXPECT_EQ(made.mtime_ns, base::latest_stamp_ns);
  // Its record matches the file again: it is not read at every pass.
  auto again = walk_roots(layout(), {made.owned_file()}, false).value();
  EXPECT_FALSE(std::get<RefreshedFile::Present>(refresh_catalogue(again, cipher_).value().at(0).verdict).hashed);
}

TEST_F(Refreshing, AFileThatCannotBeReadIsLeftOutWithItsWordsAndTheRestRead) {
  platform::fs::testing::ModesHold modes;
  write("root/readable", 10);
  const fs::path secret = write("root/secret", 10);
  const fs::path large = write("root/large", 300'000);
  auto c = walk_roots(layout(), {}, false).value();
  fs::permissions(secret, fs::perms::none);
  fs::permissions(large, fs::perms::none);
  const auto got = by_path(refresh_catalogue(c, cipher_, refresh_item_limit, refresh_byte_limit, &pacing_).value());
  fs::permissions(secret, fs::perms::owner_all);
  fs::permissions(large, fs::perms::owner_all);
  EXPECT_TRUE(std::get<RefreshedFile::Present>(got.at("readable").verdict).hashed);
  for (const char* name : {"secret", "large"}) {
    EXPECT_EQ(got.at(name).verdict, (RefreshedFile{RefreshedFile::Unreadable{name, "Lumbrel may not read it"}}.verdict));
  }
}

TEST_F(Refreshing, FileChangedWhileHashedIsGone) {
  const fs::path f = write("root/grows", 70'000);
  auto c = walk_roots(layout(), {}, false).value();
  pacing_.after_first_pass = [&] { std::ofstream(f, std::ios::app) << "more"; };
  const auto batch = refresh_catalogue(c, cipher_, refresh_item_limit, refresh_byte_limit, &pacing_).value();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0], (RefreshedFile{RefreshedFile::Gone{"grows"}}));
}

TEST_F(Refreshing, FatalErrorLosesNothing) {
  write("root/a", 10);
  write("root/b", 20'000);  // its blob needs an outboard
  write("not-a-folder");
  auto c = walk_roots(layout(), {}, false).value();
  c.outboards_folder = dir_ / "not-a-folder" / "outboards";
  auto failed = refresh_catalogue(c, cipher_, refresh_item_limit, refresh_byte_limit, &pacing_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ManifestError::Io>()) << failed.error().message();
  EXPECT_EQ(c.cursor, 0u);
  EXPECT_EQ(pacing_.releases, 1);

  c.outboards_folder = dir_ / "outboards";
  EXPECT_EQ(refresh_catalogue(c, cipher_).value().size(), 2u);
  EXPECT_EQ(c.cursor, 2u);
}

}  // namespace
}  // namespace lumbrel_core::manifest

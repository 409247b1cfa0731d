#include "lumbrel-core/download/files/partial.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::download::files::partial_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::shared_ptr<const blob::BlobCipher> test_cipher() {
  platform::crypto::SecretKey32 k;
  std::fill(k.mutable_bytes().begin(), k.mutable_bytes().end(), 0x17);
  return blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, k);
}

FileStamp stamp_at(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return file_stamp_of(st);
}

// A receiving folder with its partial folder prepared.
class Landing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(prepare_partial_folder(folder(), std::nullopt)); }
  const fs::path& folder() const { return dir_.path(); }
  fs::path partial(std::string_view name) const { return dir_ / ".lumbrel-partial" / name; }

  // Writes the made blob of `text` as "h.blob".
  fs::path blob_of(std::string_view text) {
    const Bytes plain(text.begin(), text.end());
    const Bytes made = blob::encrypt_blob(*cipher_, plain).value();
    std::ofstream(partial("h.blob"), std::ios::binary).write(reinterpret_cast<const char*>(made.data()),
                                                              static_cast<std::streamsize>(made.size()));
    return partial("h.blob");
  }

  std::expected<Placed, DownloadError> land(std::string_view saved, std::string_view text,
                                            std::optional<FileStamp> expected = std::nullopt,
                                            std::uint64_t size = std::uint64_t(-1)) {
    const fs::path blob = blob_of(text);
    const EntryFile file{saved, size == std::uint64_t(-1) ? text.size() : size, 1'700'000'000};
    return land_received_blob(file, blob, partial("h.plain"), folder(), cipher_, expected);
  }

  platform::fs::testing::TempDir dir_;
  std::shared_ptr<const blob::BlobCipher> cipher_ = test_cipher();
};

TEST_F(Landing, DecryptsIntoPlaceWithTheEntrysTime) {
  const std::string text(200'000, 'q');
  const auto r = land("a/b/c.txt", text);
  ASSERT_TRUE(r) << r.error().message();
  const fs::path place = folder() / "a" / "b" / "c.txt";
  EXPECT_EQ(read_all(place), text);
  const FileStamp stamp = landed_stamp(*r).value();
  // Taken after the move into place: the change time and inode of the file there now.
  EXPECT_EQ(stamp, stamp_at(place));
  EXPECT_EQ(stamp.mtime_ns, 1'700'000'000ull * 1'000'000'000ull);
  EXPECT_NE(stamp.ctime_ns, 0u);
  EXPECT_NE(stamp.inode, 0u);
  EXPECT_FALSE(fs::exists(partial("h.blob")));
  EXPECT_FALSE(fs::exists(partial("h.plain")));

  const auto empty = land("empty", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(folder() / "empty"), 0u);
  EXPECT_EQ(landed_stamp(*empty)->mtime_ns, 1'700'000'000ull * 1'000'000'000ull);
}

TEST_F(Landing, AStoredBlobIsReadWhereItLiesAndAnEarlierAttemptsNamesGo) {
  const std::string text(70'000, 's');
  const fs::path store = folder() / "store-data";
  fs::rename(blob_of(text), store);
  // What a killed attempt left: a half copy and an exported blob file.
  std::ofstream(partial("h.plain")) << "half";
  std::ofstream(partial("h.blob")) << "old";
  const auto r = land_stored_blob({"in/f.txt", text.size(), 1'700'000'000}, store, partial("h.plain"),
                                  {partial("h.blob"), partial("h.plain")}, folder(), cipher_, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_all(folder() / "in" / "f.txt"), text);
  EXPECT_TRUE(fs::exists(store));
  EXPECT_FALSE(fs::exists(partial("h.blob")));
  EXPECT_FALSE(fs::exists(partial("h.plain")));

  // A link at the store's name is not followed, nor a missing here mark passed.
  fs::create_symlink(store, folder() / "link");
  const auto linked = land_stored_blob({"g", text.size(), 0}, folder() / "link", partial("g.plain"), {partial("g.plain")},
                                       folder(), cipher_, std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(std::holds_alternative<DownloadError::Io>(linked.error().variant()));
  EXPECT_FALSE(fs::exists(folder() / "g"));
  fs::remove(partial(".lumbrel-here"));
  const auto unmarked = land_stored_blob({"g", text.size(), 0}, store, partial("g.plain"), {partial("g.plain")},
                                         folder(), cipher_, std::nullopt);
  ASSERT_FALSE(unmarked);
  EXPECT_FALSE(fs::exists(folder() / "g"));
}

// A group from memory, on the blocking pool (flushes side by side) and off
// it: each file's outcome is its own, in order, and what earlier attempts
// left under the names goes first; without the here mark nothing is written.
TEST_F(Landing, AGroupFromMemoryLandsEachFileOnItsOwn) {
  for (const bool on_pool : {true, false}) {
    SCOPED_TRACE(on_pool ? "on the pool" : "off it");
    const fs::path sub = on_pool ? "pool" : "direct";
    const auto made = [&](std::string_view text) {
      return blob::encrypt_blob(*cipher_, Bytes(text.begin(), text.end())).value();
    };
    const auto in_memory = [&](std::string saved, std::string_view text, std::string name) {
      return BlobInMemory{(sub / saved).string(), text.size(), 1'700'000'000, made(text), partial(name + ".plain"),
                          partial(name + ".blob"), std::nullopt};
    };
    std::vector<BlobInMemory> group{in_memory("a/one.txt", std::string(70'000, '1'), sub.string() + "1"),
                                    in_memory("two.txt", "two", sub.string() + "2"),
                                    in_memory("taken.txt", "three", sub.string() + "3"),
                                    in_memory("linked/four.txt", "four", sub.string() + "4"),
                                    in_memory("five.txt", "five", sub.string() + "5")};
    group[1].size = 4;  // its blob is of another size than the entry's
    fs::create_directories(folder() / sub);
    std::ofstream(folder() / sub / "taken.txt") << "the user's";
    fs::create_symlink(dir_.path(), folder() / sub / "linked");
    std::ofstream(partial(sub.string() + "5.plain")) << "half";
    std::ofstream(partial(sub.string() + "5.blob")) << "old";

    std::vector<std::expected<Placed, DownloadError>> placed;
    if (on_pool) {
      platform::runtime::Runtime rt(platform::runtime::RuntimeOptions{});
      placed = rt.handle().spawn_blocking([&] { return land_blobs_in_memory(group, folder(), cipher_); }).blocking_join();
    } else {
      placed = land_blobs_in_memory(group, folder(), cipher_);
    }
    ASSERT_EQ(placed.size(), 5u);
    ASSERT_TRUE(placed[0]) << placed[0].error().message();
    EXPECT_EQ(read_all(folder() / sub / "a" / "one.txt"), std::string(70'000, '1'));
    EXPECT_EQ(landed_stamp(*placed[0]), stamp_at(folder() / sub / "a" / "one.txt"));
    ASSERT_FALSE(placed[1]);
    EXPECT_TRUE(std::holds_alternative<DownloadError::WrongSize>(placed[1].error().variant()));
    EXPECT_FALSE(fs::exists(folder() / sub / "two.txt"));
    ASSERT_TRUE(placed[2]);
    EXPECT_TRUE(std::holds_alternative<NotLanded>(*placed[2]));
    EXPECT_EQ(read_all(folder() / sub / "taken.txt"), "the user's");
    ASSERT_FALSE(placed[3]);
    EXPECT_TRUE(std::holds_alternative<DownloadError::RefusedWrite>(placed[3].error().variant()));
    ASSERT_TRUE(placed[4]) << placed[4].error().message();
    EXPECT_EQ(read_all(folder() / sub / "five.txt"), "five");
    // No partial copy or earlier attempt's file is left, but the refused
    // one's, as a single landing leaves it for the next attempt.
    for (int i : {1, 2, 3, 5}) {
      EXPECT_FALSE(fs::exists(partial(sub.string() + std::to_string(i) + ".plain"))) << i;
      EXPECT_FALSE(fs::exists(partial(sub.string() + std::to_string(i) + ".blob"))) << i;
    }
  }

  fs::remove(partial(".lumbrel-here"));
  std::vector<BlobInMemory> unmarked{BlobInMemory{"six.txt", 3, 0, blob::encrypt_blob(*cipher_, Bytes{1, 2, 3}).value(),
                                                  partial("6.plain"), partial("6.blob"), std::nullopt}};
  const auto refused = land_blobs_in_memory(unmarked, folder(), cipher_);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0]);
  EXPECT_FALSE(fs::exists(folder() / "six.txt"));
  EXPECT_FALSE(fs::exists(partial("6.plain")));
}

// Whole blocks of zeros are left as holes, wherever they lie and however the
// file ends; the bytes read back are the sender's, zeros and all.
TEST_F(Landing, ZeroBlocksLandAsHolesWithTheSameBytes) {
  struct Run {
    std::size_t at, len;
    std::uint8_t byte;
  };
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<Run> data;
  };
  constexpr std::size_t mib = 1 << 20;
  const std::vector<Case> cases{
      {"ends in a hole", 8 * mib, {{0, 1, 7}, {2 * mib + 100, 300'000, 0x5a}}},
      {"ends in data past a block edge", 8 * mib + 1234, {{5 * mib, 3 * mib + 1234, 0x33}}},
      {"no data at all", 6 * mib, {}},
      {"a zero run shorter than a block between data", 4 * mib, {{0, 4000, 1}, {4100, 8000, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.size, '\0');
    std::size_t data = 0;
    for (const auto& r : c.data) {
      std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(r.at), r.len, static_cast<char>(r.byte));
      data += r.len;
    }
    const std::string saved = "sparse/" + std::to_string(&c - cases.data()) + ".bin";
    const auto r = land(saved, text);
    ASSERT_TRUE(r) << r.error().message();
    const fs::path place = folder() / saved;
    EXPECT_TRUE(read_all(place) == text);
    struct stat st {};
    ASSERT_EQ(::stat(place.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), c.size);
    // Each run costs at most a block more at either end.
    const auto allocated = static_cast<std::size_t>(st.st_blocks) * 512;
    EXPECT_LE(allocated, data + c.data.size() * 2 * 65'536) << allocated;
  }
}

// The names are looked up before they are removed: a link left there goes
// (its target stays), a folder there stops the landing before a byte is written.
TEST_F(Landing, AnEarlierAttemptsNamesOfOtherKinds) {
  const std::string text(5'000, 'k');
  const fs::path store = folder() / "store-data";
  fs::rename(blob_of(text), store);
  const fs::path target = folder() / "kept.txt";
  std::ofstream(target) << "mine";
  fs::create_symlink(target, partial("h.plain"));
  fs::create_symlink(folder() / "nowhere", partial("h.blob"));
  const auto r = land_stored_blob({"f.txt", text.size(), 0}, store, partial("h.plain"),
                                  {partial("h.blob"), partial("h.plain")}, folder(), cipher_, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_all(folder() / "f.txt"), text);
  EXPECT_EQ(read_all(target), "mine");
  EXPECT_FALSE(fs::symlink_status(partial("h.blob")).type() == fs::file_type::symlink);

  fs::create_directory(partial("g.plain"));
  const auto blocked = land_stored_blob({"g.txt", text.size(), 0}, store, partial("g.plain"), {partial("g.plain")},
                                        folder(), cipher_, std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(std::holds_alternative<DownloadError::Io>(blocked.error().variant()));
  EXPECT_FALSE(fs::exists(folder() / "g.txt"));
}

TEST_F(Landing, BlobOfAnotherSizeWritesNothing) {
  const auto r = land("x\x1b.txt", "12345678901", std::nullopt, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "x\\u{1b}.txt: expected 10 bytes, got 11");
  EXPECT_FALSE(fs::exists(partial("h.plain")));
  EXPECT_TRUE(fs::exists(partial("h.blob")));
  EXPECT_FALSE(fs::exists(folder() / "x\x1b.txt"));
}

TEST_F(Landing, BlobThatDoesNotOpenKeepsItsPartialCopy) {
  const fs::path blob = blob_of("some content");
  {
    std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-2, std::ios::end);
    f.put('\x00');
  }
  const auto r = land_received_blob({"f", 12, 0}, blob, partial("h.plain"), folder(), cipher_, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<DownloadError::Cipher>(r.error().variant()));
  EXPECT_TRUE(fs::exists(partial("h.plain")));
  EXPECT_FALSE(fs::exists(folder() / "f"));
}

TEST_F(Landing, ReplacesOnlyTheExpectedEarlierCopy) {
  const auto first = land("doc", "old");
  ASSERT_TRUE(first);
  const FileStamp old = *landed_stamp(*first);

  FileStamp off_by_a_tick = old;
  off_by_a_tick.mtime_ns += 100;
  const auto kept = land("doc", "new", off_by_a_tick);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::holds_alternative<NotLanded>(*kept));
  EXPECT_EQ(read_all(folder() / "doc"), "old");
  EXPECT_FALSE(fs::exists(partial("h.plain")));

  // Free at planning time, taken since: nothing expected, nothing replaced.
  const auto appeared = land("doc", "new");
  ASSERT_TRUE(appeared);
  EXPECT_TRUE(std::holds_alternative<NotLanded>(*appeared));
  EXPECT_EQ(read_all(folder() / "doc"), "old");

  const auto replaced = land("doc", "new", old);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(landed_stamp(*replaced));
  EXPECT_EQ(read_all(folder() / "doc"), "new");
}

TEST_F(Landing, FifoOrFolderAtThePlaceIsNeverOpened) {
  ASSERT_EQ(::mkfifo((folder() / "pipe").c_str(), 0600), 0);
  fs::create_directory(folder() / "dir");
  for (const char* place : {"pipe", "dir"}) {
    const auto r = land(place, "data", FileStamp{});
    ASSERT_TRUE(r) << place;
    EXPECT_TRUE(std::holds_alternative<NotLanded>(*r)) << place;
  }
  EXPECT_TRUE(fs::is_fifo(folder() / "pipe"));
  EXPECT_TRUE(fs::is_empty(folder() / "dir"));
}

TEST_F(Landing, LinksOnTheWayOrAtThePlaceAreRefused) {
  platform::fs::testing::TempDir outside;
  std::ofstream(outside / "target") << "outside";
  fs::create_directory_symlink(outside.path(), folder() / "a");
  fs::create_symlink(outside / "target", folder() / "placed");
  for (const char* saved : {"a/b/c.txt", "placed"}) {
    const auto r = land(saved, "data", stamp_at(outside / "target"));
    ASSERT_FALSE(r) << saved;
    EXPECT_EQ(r.error().message(), std::string("refusing to write ") + saved + ": it would pass through a symbolic link");
    fs::remove(partial("h.plain"));
  }
  EXPECT_EQ(read_all(outside / "target"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

TEST_F(Landing, LostHereMarkStopsTheMove) {
  for (const bool as_folder : {false, true}) {
    fs::remove(partial(".lumbrel-here"));
    if (as_folder) fs::create_directory(partial(".lumbrel-here"));
    std::ofstream(partial("p.plain")) << "x";
    const auto r = move_partial_into_place("f", partial("p.plain"), folder(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error on " + (folder() / ".lumbrel-partial").string() + ": entity not found");
    EXPECT_TRUE(fs::exists(partial("p.plain")));
    EXPECT_FALSE(check_here_mark(folder() / ".lumbrel-partial"));
  }
}

TEST_F(Landing, PartialFolderSwappedForALinkIsNotWrittenThrough) {
  platform::fs::testing::TempDir outside;
  fs::create_directory(outside / "p");
  std::ofstream(outside / "p" / ".lumbrel-here");
  const fs::path blob = blob_of("data");
  fs::rename(blob, outside / "p" / "h.blob");
  fs::remove_all(folder() / ".lumbrel-partial");
  fs::create_directory_symlink(outside / "p", folder() / ".lumbrel-partial");
  const auto r = land_received_blob({"f", 4, 0}, blob, partial("h.plain"), folder(), cipher_, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(outside / "p" / "h.plain"));
  EXPECT_FALSE(fs::exists(folder() / "f"));
}

TEST_F(Landing, LocalCopyOnlyFromAnUnchangedSource) {
  const auto first = land("one", "shared content");
  ASSERT_TRUE(first);
  const FileStamp stamp = *landed_stamp(*first);
  const EntryFile second{"sub/two", 14, 1'600'000'000};
  const auto copied = land_from_local_copy(second, folder() / "one", stamp, partial("h.copy"), folder(), std::nullopt);
  ASSERT_TRUE(copied) << copied.error().message();
  const auto* landed = std::get_if<Landed>(&*copied);
  ASSERT_NE(landed, nullptr);
  EXPECT_EQ(read_all(folder() / "sub" / "two"), "shared content");
  EXPECT_EQ(landed->stamp.mtime_ns, 1'600'000'000ull * 1'000'000'000ull);

  // Changed since it landed, or now a link: the network is needed.
  std::ofstream(folder() / "one", std::ios::app) << "!";
  EXPECT_TRUE(std::holds_alternative<SourceUnusable>(
      *land_from_local_copy({"three", 14, 0}, folder() / "one", stamp, partial("h.copy"), folder(), std::nullopt)));
  fs::remove(folder() / "one");
  fs::create_symlink(folder() / "sub" / "two", folder() / "one");
  EXPECT_TRUE(std::holds_alternative<SourceUnusable>(*land_from_local_copy(
      {"three", 14, 0}, folder() / "one", landed->stamp, partial("h.copy"), folder(), std::nullopt)));
  EXPECT_FALSE(fs::exists(folder() / "three"));
  EXPECT_FALSE(fs::exists(partial("h.copy")));
}

TEST_F(Landing, AFolderSwappedForALinkMeanwhileNeverSendsAFileOutside) {
  platform::fs::testing::TempDir outside;
  fs::create_directories(folder() / "sub" / "deeper");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Swaps "sub" for a link to the outside folder and back, until the landings end.
    while (!done) {
      std::error_code ec;
      fs::rename(folder() / "sub", folder() / "sub.real", ec);
      fs::create_directory_symlink(outside.path(), folder() / "sub", ec);
      fs::remove(folder() / "sub", ec);
      fs::rename(folder() / "sub.real", folder() / "sub", ec);
    }
  });
  int landed = 0;
  for (int i = 0; i < 2000; ++i) {
    const fs::path copy = partial("c.plain");
    std::ofstream(copy) << i;
    const std::string saved = (i % 2 ? "sub/deeper/f" : "sub/f") + std::to_string(i);
    const auto r = move_partial_into_place(saved, copy, folder(), std::nullopt);
    if (r && landed_stamp(*r)) ++landed;
    fs::remove(copy);
  }
  done = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_GT(landed, 0);
}

}  // namespace
}  // namespace lumbrel_core::download::files::partial_test

// Landing a large file straight into its partial copy: verified blob bytes
// handed over in pieces land as the file; a stop keeps the copy's point and
// the next attempt takes it up from there; a record that does not fit the
// copy starts it afresh.
#include "lumbrel-core/download/streamed/streamed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "platform/bao/tree.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::download::streamed {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 99;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string read_all_text(const fs::path& p) {
  const auto bytes = read_all(p);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Streamed : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::crypto::SecretKey32 key;
    std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), 3);
    cipher_ = blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, key);
    partial_ = files::prepare_partial_folder(dir_.path(), std::nullopt).value();
  }

  StreamedFile file_for(std::uint64_t size, std::uint64_t blob_size) {
    const Hash hash(std::array<std::uint8_t, 32>{7, 1});
    const std::string hex = hash.to_hex();
    return StreamedFile{"sub/big.bin", size, 1'234'567, hash, blob_size, dir_.path(),
                        partial_ / (hex + ".plain"), partial_ / (hex + ".blob")};
  }

  template <class F>
  void run(F body) {
    platform::runtime::Runtime rt;
    rt.block_on(body());
  }

  // Hands `made` from `from` to its end in pieces of `piece` bytes.
  static asio::awaitable<bool> write_from(StreamedLanding& landing, std::vector<std::uint8_t>& made, std::uint64_t from,
                                          std::size_t piece, std::uint64_t to = ~std::uint64_t{0}) {
    to = std::min<std::uint64_t>(to, made.size());
    for (std::uint64_t at = from; at < to; at += piece) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, to - at));
      // The sink may change the bytes it is handed: give it a copy.
      std::vector<std::uint8_t> bytes(made.begin() + static_cast<std::ptrdiff_t>(at),
                                      made.begin() + static_cast<std::ptrdiff_t>(at + n));
      const bool taken = co_await landing.write(at, bytes);
      if (!taken) co_return false;
    }
    co_return true;
  }

  platform::fs::testing::TempDir dir_;
  std::shared_ptr<const blob::BlobCipher> cipher_;
  fs::path partial_;
};

TEST_F(Streamed, BytesHandedOverLandAsTheFileAndOnlyThePlaceIsWritten) {
  // Pieces that cut chunks, and a last chunk that is cut short.
  auto plain = pattern(2 * 65'536 * 5 + 70'001);
  auto made = blob::encrypt_blob(*cipher_, plain).value();
  const StreamedFile file = file_for(plain.size(), made.size());
  // What an earlier attempt left without a record goes first.
  std::ofstream(file.partial_copy) << "stale";
  std::ofstream(file.blob_file) << "stale";
  run([&]() -> asio::awaitable<void> {
    auto started = co_await StreamedLanding::start(file, cipher_);
    EXPECT_TRUE(started);
    if (!started) co_return;
    EXPECT_EQ(started->held(), 0u);
    EXPECT_TRUE(co_await write_from(*started, made, 0, 100'003));
    auto placed = co_await std::move(*started).finish(std::nullopt).join();
    EXPECT_TRUE(placed) << (placed ? "" : placed.error().message());
    if (placed) {
      EXPECT_TRUE(files::landed_stamp(*placed));
    }
  });
  EXPECT_EQ(read_all(dir_.path() / "sub" / "big.bin"), plain);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "sub" / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567);
  EXPECT_EQ(names_in(partial_), std::vector<std::string>{std::string(files::here_mark_name)});
}

TEST_F(Streamed, AStoppedCopyIsTakenUpWhereItWasKeptAndLandsWhole) {
  auto plain = pattern(40 * 65'536 + 12'345);
  auto made = blob::encrypt_blob(*cipher_, plain).value();
  const StreamedFile file = file_for(plain.size(), made.size());
  const std::uint64_t cut = 17 * 65'536 + 5'000;  // inside a chunk
  run([&]() -> asio::awaitable<void> {
    {
      auto first = co_await StreamedLanding::start(file, cipher_);
      EXPECT_TRUE(first);
      if (!first) co_return;
      EXPECT_TRUE(co_await write_from(*first, made, 0, 30'000, cut));
      co_await first->keep();
    }
    EXPECT_TRUE(fs::exists(resume_record_of(file)));
    auto again = co_await StreamedLanding::start(file, cipher_);
    EXPECT_TRUE(again);
    if (!again) co_return;
    // Taken up at the last whole chunk before the cut; asked for from its group.
    const std::uint64_t whole = 21 + (cut - 21) / (65'536 + 16) * (65'536 + 16);
    EXPECT_EQ(again->held(), whole);
    const std::uint64_t asked = again->wanted().run(0).start * platform::bao::chunk_size;
    EXPECT_LE(asked, whole);
    EXPECT_GT(asked + platform::bao::group_size, whole);
    EXPECT_TRUE(co_await write_from(*again, made, asked, platform::bao::group_size));
    auto placed = co_await std::move(*again).finish(std::nullopt).join();
    EXPECT_TRUE(placed) << (placed ? "" : placed.error().message());
  });
  EXPECT_EQ(read_all(dir_.path() / "sub" / "big.bin"), plain);
  EXPECT_EQ(names_in(partial_), std::vector<std::string>{std::string(files::here_mark_name)});
}

TEST_F(Streamed, ARecordThatDoesNotFitTheCopyStartsItAfresh) {
  auto plain = pattern(20 * 65'536);
  auto made = blob::encrypt_blob(*cipher_, plain).value();
  const StreamedFile file = file_for(plain.size(), made.size());
  const std::vector<std::function<void()>> spoil{
      [&] { std::ofstream(resume_record_of(file)) << "lumbrel partial copy 1\nnot a record\n"; },
      // Another file at the copy's name (not the inode recorded).
      [&] {
        const fs::path other = file.partial_copy.string() + ".other";
        std::ofstream(other) << std::string(8 * 65'536, 'x');
        fs::rename(other, file.partial_copy);
      },
      [&] { fs::remove(file.partial_copy); },
  };
  for (std::size_t i = 0; i < spoil.size(); ++i) {
    SCOPED_TRACE(i);
    run([&]() -> asio::awaitable<void> {
      {
        auto first = co_await StreamedLanding::start(file, cipher_);
        EXPECT_TRUE(first);
        if (!first) co_return;
        EXPECT_TRUE(co_await write_from(*first, made, 0, 65'536, 10 * 65'536));
        co_await first->keep();
      }
      spoil[i]();
      auto again = co_await StreamedLanding::start(file, cipher_);
      EXPECT_TRUE(again);
      if (!again) co_return;
      EXPECT_EQ(again->held(), 0u);
      EXPECT_EQ(fs::file_size(file.partial_copy), 0u);
      EXPECT_FALSE(fs::exists(resume_record_of(file)));
    });
  }
}

TEST_F(Streamed, AfterARestartOfTheSystemOnlyTheFlushedPartIsTakenUp) {
  // Past one unflushed note of the point, short of a flush.
  auto plain = pattern(note_step + 8 * 65'536);
  auto made = blob::encrypt_blob(*cipher_, plain).value();
  const StreamedFile file = file_for(plain.size(), made.size());
  const std::uint64_t noted = 21 + note_step / 65'536 * (65'536 + 16);
  for (const bool rebooted : {false, true}) {
    SCOPED_TRACE(rebooted);
    run([&]() -> asio::awaitable<void> {
      {
        auto first = co_await StreamedLanding::start(file, cipher_);
        EXPECT_TRUE(first);
        if (!first) co_return;
        // Killed: no keep, only the note written on the way.
        EXPECT_TRUE(co_await write_from(*first, made, first->held(), 65'536, noted + 65'536));
      }
      if (rebooted) {
        std::ifstream in(resume_record_of(file));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const std::regex boot("\n[0-9a-f]{32}\n");
        text = std::regex_replace(text, boot, "\n00000000000000000000000000000000\n");
        std::ofstream(resume_record_of(file), std::ios::trunc) << text;
      }
      auto again = co_await StreamedLanding::start(file, cipher_);
      EXPECT_TRUE(again);
      if (!again) co_return;
      EXPECT_EQ(again->held(), rebooted ? 21u : noted);
      EXPECT_TRUE(co_await write_from(*again, made, again->held(), 65'536));
      auto placed = co_await std::move(*again).finish(std::nullopt).join();
      EXPECT_TRUE(placed) << (placed ? "" : placed.error().message());
    });
    EXPECT_EQ(read_all(dir_.path() / "sub" / "big.bin"), plain);
    fs::remove(dir_.path() / "sub" / "big.bin");
  }
}

TEST_F(Streamed, NotesOfThePointOverwriteTheRecordInPlace) {
  // Three notes of the point, short of a flush. A note that replaced its
  // record by a rename freed a block each time, and on a disk that discards
  // freed blocks the rename waited behind the copy's writeback, with the
  // stream held meanwhile.
  auto plain = pattern(3 * note_step + 8 * 65'536);
  auto made = blob::encrypt_blob(*cipher_, plain).value();
  const StreamedFile file = file_for(plain.size(), made.size());
  auto inode_of_record = [&] {
    struct stat st {};
    return ::stat(resume_record_of(file).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  ino_t first = 0;
  std::uint64_t noted = 0;
  run([&]() -> asio::awaitable<void> {
    auto landing = co_await StreamedLanding::start(file, cipher_);
    EXPECT_TRUE(landing);
    if (!landing) co_return;
    const std::uint64_t one_note = note_step / 65'536 * (65'536 + 16) + 65'536;
    EXPECT_TRUE(co_await write_from(*landing, made, 0, 65'536, one_note));
    first = inode_of_record();
    EXPECT_TRUE(co_await write_from(*landing, made, one_note, 65'536));
    noted = landing->held();
  });
  ASSERT_NE(first, ino_t{0}) << "no record after the first note";
  EXPECT_EQ(inode_of_record(), first);
  // The last note is what a new attempt takes up.
  run([&]() -> asio::awaitable<void> {
    auto again = co_await StreamedLanding::start(file, cipher_);
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_GE(again->held(), 2 * note_step);
    EXPECT_LE(again->held(), noted);
  });
}

TEST_F(Streamed, AGapInWhatIsHandedOverFailsAndNothingLands) {
  auto plain = pattern(8 * 65'536);
  auto made = blob::encrypt_blob(*cipher_, plain).value();
  const StreamedFile file = file_for(plain.size(), made.size());
  run([&]() -> asio::awaitable<void> {
    auto started = co_await StreamedLanding::start(file, cipher_);
    EXPECT_TRUE(started);
    if (!started) co_return;
    EXPECT_TRUE(co_await write_from(*started, made, 0, 65'536, 65'536));
    EXPECT_FALSE(co_await write_from(*started, made, 3 * 65'536, 65'536));
    EXPECT_TRUE(started->failure());
  });
  EXPECT_FALSE(fs::exists(dir_.path() / "sub"));
}

// A fetch aborted while its window write is still under way lets the
// landing go: that write (and any after it) changes neither the record nor
// what the copy holds, and the next attempt takes the copy up as recorded.
TEST_F(Streamed, ALandingLetGoRecordsNothingMoreAndIsTakenUpAsItWasKept) {
  auto plain = pattern(note_step + 16 * 65'536);
  auto made = blob::encrypt_blob(*cipher_, plain).value();
  const StreamedFile file = file_for(plain.size(), made.size());
  const std::uint64_t cut = 21 + 8 * (65'536 + 16);  // the header and eight whole chunks
  run([&]() -> asio::awaitable<void> {
    std::string record;
    std::uintmax_t copy_size = 0;
    {
      auto first = co_await StreamedLanding::start(file, cipher_);
      EXPECT_TRUE(first);
      if (!first) co_return;
      EXPECT_TRUE(co_await write_from(*first, made, 0, 65'536, cut));
      co_await first->keep();
      record = read_all_text(resume_record_of(file));
      copy_size = fs::file_size(file.partial_copy);
      first->let_go();
      // Past a note of the point, which a write still taken would record.
      EXPECT_FALSE(co_await write_from(*first, made, cut, 65'536));
      EXPECT_FALSE(first->failure());
      EXPECT_EQ(read_all_text(resume_record_of(file)), record);
      EXPECT_EQ(fs::file_size(file.partial_copy), copy_size);
    }
    auto again = co_await StreamedLanding::start(file, cipher_);
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_EQ(again->held(), cut);
    EXPECT_TRUE(co_await write_from(*again, made, cut, 65'536));
    auto placed = co_await std::move(*again).finish(std::nullopt).join();
    EXPECT_TRUE(placed) << (placed ? "" : placed.error().message());
  });
  EXPECT_EQ(read_all(dir_.path() / "sub" / "big.bin"), plain);
}

}  // namespace
}  // namespace lumbrel_core::download::streamed

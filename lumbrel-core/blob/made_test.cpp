/*
 * Compares the on-demand reader with blobs sealed whole in memory from the same plaintext. The
 * reader tests write known bytes to a temporary file, open it under their hash and size, and match
 * ranges against slices of the whole blob; some then alter, cut or grow the file behind the open
 * reader. Offsets in them build on a 21-byte header and full chunks of 65,552 sealed bytes. The
 * last tests cover the exact file read, the unwrapping of errors and the decryption of a whole
 * blob.
 */
#include "lumbrel-core/blob/made.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "lumbrel-core/blob/stream.hpp"
#include "lumbrel-core/blob/testing/blobs.hpp"
#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/disk/testing/fakes.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::blob::made_test {
namespace {

using platform::crypto::SecretKey32;
using platform::error::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using testing::cipher_of;
using testing::pattern;
using testing::write_file;

// Overwrites bytes of a file in place, keeping its length.
void poke(const fs::path& p, std::uint64_t at, std::uint8_t value) {
  // Both in and out are needed: out alone would empty the file on opening.
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(value));
}

// A plaintext, the file that holds it and the cipher to seal it with. path is built from dir, so
// dir has to be declared first.
struct Shared {
  platform::fs::testing::TempDir dir;
  fs::path path = dir / "file.bin";
  Bytes plain;
  std::shared_ptr<const BlobCipher> cipher;

  Shared(std::size_t n, CipherId id = CipherId::XChaCha20Poly1305) : plain(pattern(n)), cipher(cipher_of(id)) {
    write_file(path, plain);
  }
  // Size and hash come from the bytes in memory, not from the disk, so they stay the recorded ones
  // whatever a test does to the file.
  MadeBlobReader open() const {
    return open_made_reader(path, cipher, plain.size(), platform::blake3::hash(plain)).value();
  }
  Bytes whole() const { return encrypt_blob(*cipher, plain).value(); }
};

// A failed read is reported with its range and gives an empty result, so the test goes on to its
// comparison. The message, with bytes.error(), is only built when the expectation fails.
Bytes read(const MadeBlobReader& r, std::uint64_t at, std::size_t len) {
  auto bytes = read_made_bytes(r, at, len);
  EXPECT_TRUE(bytes) << at << "+" << len << ": " << bytes.error().message();
  return bytes ? *bytes : Bytes();
}

TEST(MadeBlobReader, SizesAndBoundsFollowTheRecordedPlaintext) {
  struct Case {
    CipherId cipher;
    std::size_t n;
    std::uint64_t size;
  };
  // An empty plaintext makes 2 + 19 + 16 = 37 bytes. 65,536 bytes fill one chunk, for 65,573; one
  // byte more opens a second chunk with its own tag, for 65,537 + 21 + 32 = 65,590. The None
  // cipher adds its two header bytes alone.
  for (const Case c : {Case{CipherId::XChaCha20Poly1305, 0, 37}, Case{CipherId::XChaCha20Poly1305, 65'536, 65'573},
                       Case{CipherId::XChaCha20Poly1305, 65'537, 65'590}, Case{CipherId::None, 0, 2},
                       Case{CipherId::None, 65'537, 65'539}}) {
    Shared s(c.n, c.cipher);
    const MadeBlobReader r = s.open();
    ASSERT_EQ(r.size(), c.size) << c.n;
    EXPECT_EQ(read(r, 0, r.size()), s.whole()) << c.n;
    // An empty range exactly at the end is within bounds; the list below shows that one starting a
    // byte later is not.
    EXPECT_TRUE(read_made_bytes(r, r.size(), 0));
    // The last pair adds up to 1 in 64 bits, so a bounds check that summed offset and length would
    // let it through.
    for (const auto& [at, len] : {std::pair<std::uint64_t, std::size_t>{r.size(), 1}, {r.size() + 1, 0},
                                  {r.size() - 1, 2}, {~std::uint64_t{0}, 2}}) {
      auto past = read_made_bytes(r, at, len);
      ASSERT_FALSE(past) << at << "+" << len;
      EXPECT_EQ(past.error().kind(), IoErrorKind::UnexpectedEof);
      EXPECT_EQ(past.error().message(), "past the end of the blob");
    }
  }
  Shared empty(0);
  // 21 bytes are the entire header: version, cipher id and the 19-byte nonce prefix.
  const Bytes header = read(empty.open(), 0, 21);
  EXPECT_EQ(header[0], 1);
  EXPECT_EQ(header[1], 1);
}

TEST(MadeBlobReader, AnyRangeIsASliceOfTheWholeBlob) {
  for (const CipherId id : {CipherId::XChaCha20Poly1305, CipherId::None}) {
    // Three full chunks and a short one of 999 bytes, so ranges meet both chunk lengths.
    Shared s(3 * 65'536 + 999, id);
    const Bytes whole = s.whole();
    const MadeBlobReader r = s.open();
    // The fixed seed gives the same 60 ranges on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    // Backwards and forwards, across chunk boundaries and the header.
    for (int i = 0; i < 60; ++i) {
      const std::size_t at = rng() % whole.size();
      // The + 1 lets a range end exactly at the blob's end. The cap still allows ranges longer
      // than two sealed chunks.
      const std::size_t len = rng() % std::min<std::size_t>(whole.size() - at + 1, 150'000);
      EXPECT_EQ(read(r, at, len), Bytes(whole.begin() + static_cast<std::ptrdiff_t>(at),
                                        whole.begin() + static_cast<std::ptrdiff_t>(at + len)))
          << at << "+" << len;
    }
    if (id == CipherId::None) {
      // Without a tag the stride is 65,536, so chunk 1 starts behind the two header bytes at 2 +
      // 65,536 and shows the plaintext unchanged.
      EXPECT_EQ(read(r, 2 + 65'536, 10), Bytes(s.plain.begin() + 65'536, s.plain.begin() + 65'546));
    }
  }
}

TEST(MadeBlobReader, KeepsTheLastChunkItMade) {
  Shared s(200'000);
  const Bytes whole = s.whole();
  const MadeBlobReader r = s.open();
  // Spans the end of chunk 0 (made offsets to 65,572) and the start of chunk 1.
  EXPECT_EQ(read(r, 65'536, 16'384), Bytes(whole.begin() + 65'536, whole.begin() + 65'536 + 16'384));
  // The file changes in chunks 0 and 1: chunk 1 still comes from the cache,
  // chunk 0 is made again from what the file holds now.
  poke(s.path, 10, s.plain[10] ^ 0xff);
  poke(s.path, 70'000, s.plain[70'000] ^ 0xff);
  EXPECT_EQ(read(r, 21 + 65'552, 100), Bytes(whole.begin() + 21 + 65'552, whole.begin() + 21 + 65'652));
  // Making chunk 1 pushed chunk 0 out of the cache. Plaintext byte 10 lies at made offset 31,
  // inside the 100 bytes compared, so sealing again shows the change.
  EXPECT_NE(read(r, 21, 100), Bytes(whole.begin() + 21, whole.begin() + 121));
}

TEST(MadeBlobReader, AFileThatShrankOrGrewIsMadeAsRecorded) {
  Shared s(200'000);
  const Bytes whole = s.whole();
  const MadeBlobReader r = s.open();
  ASSERT_EQ(::truncate(s.path.c_str(), 100'000), 0);
  // Chunk 0 is still there in full; chunk 1 (plaintext 65,536..131,071) is not.
  EXPECT_EQ(read(r, 0, 1000), Bytes(whole.begin(), whole.begin() + 1000));
  // The file now ends inside chunk 1: a read of it gets 100,000 - 65,536 = 34,464 bytes, then
  // meets the end, although only 10 made bytes were asked for.
  auto cut = read_made_bytes(r, 21 + 65'552, 10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(cut.error().message(), "the file is shorter than recorded");
  EXPECT_EQ(read(r, 0, 10), Bytes(whole.begin(), whole.begin() + 10));  // the cache kept chunk 0

  Shared g(70'000);
  const Bytes grown_whole = g.whole();
  const MadeBlobReader grown = g.open();
  Bytes more = g.plain;
  // By the recorded 70,000 bytes, chunk 1 is the last and holds 4,464 bytes. The added bytes must
  // change neither its length nor its mark as last chunk.
  more.resize(300'000, 5);
  write_file(g.path, more);
  EXPECT_EQ(grown.size(), grown_whole.size());
  EXPECT_EQ(read(grown, 0, grown.size()), grown_whole);
}

TEST(MadeBlobReader, OpensRegularFilesOnly) {
  platform::fs::testing::TempDir dir;
  const auto cipher = cipher_of(CipherId::XChaCha20Poly1305);
  write_file(dir / "real", pattern(10));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    IoErrorKind kind;
  };
  // A FIFO is refused at once: nothing waits for a writer.
  for (const Case c : {Case{"missing", IoErrorKind::NotFound}, Case{"fifo", IoErrorKind::InvalidInput},
                       Case{"link", IoErrorKind::FilesystemLoop}, Case{"folder", IoErrorKind::InvalidInput}}) {
    // The link fails in the open call itself, while the FIFO and the folder do open and are then
    // refused by their type, hence the different kinds. The size and hash given here are not used,
    // as the failure comes before a reader is made.
    auto r = open_made_reader(dir / c.name, cipher, 10, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
  }
}

TEST(MadeBlobReader, ReadsInsideTheDisksTurns) {
  // Two full chunks and a third of 8,928 bytes, which is left unread until the turns are stopped.
  Shared s(140'000);
  const Bytes whole = s.whole();
  auto turns = std::make_shared<disk::DiskTurns>(disk::DiskId(), std::make_shared<disk::testing::FakeSteadyClock>(),
                                                 std::make_shared<disk::testing::FakeDiskCounters>());
  // The reader's copy of the runner shares the holder and the stop flag, so the test can look at
  // the counts and stop the sharing from outside.
  disk::DiskTurnRunner runner{std::make_shared<disk::TurnHolder>(turns), std::make_shared<std::atomic<bool>>(false)};
  MadeBlobReader r = s.open();
  r.attach_turns(runner);
  // The range takes only 4,427 bytes of chunk 1, yet the chunk is read in full, because a tag
  // covers the whole chunk. That is why two full chunks are counted below.
  EXPECT_EQ(read(r, 0, 70'000), Bytes(whole.begin(), whole.begin() + 70'000));
  {
    std::lock_guard lock(runner.holder->mutex);
    // Two chunks read, the reader's first read alone counted as a file.
    EXPECT_EQ(runner.holder->state.report.own_bytes, 2u * 65'536u);
    EXPECT_EQ(runner.holder->state.report.files, 1u);
  }
  // Stopped sharing: the turn is refused, the read fails, the cache keeps
  // chunk 1.
  runner.stopped->store(true);
  // Chunk 2 is not in the cache, so it needs a turn. The read of chunk 1 afterwards needs none and
  // works though sharing has stopped.
  auto refused = read_made_bytes(r, 21 + 2 * 65'552, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sharing stopped");
  EXPECT_EQ(read(r, 21 + 65'552, 10), Bytes(whole.begin() + 21 + 65'552, whole.begin() + 21 + 65'562));
}

TEST(MadeBlobReader, ChunksSealedAheadReadAsTheirOwn) {
  // Four full chunks and one of 37,856 bytes, five in all.
  Shared s(300'000);
  const Bytes whole = s.whole();
  const MadeBlobReader r = s.open();
  auto buffers = std::make_shared<ChunkBuffers>(2);
  MadeBlobReader::SealedChunks ahead;
  // The entries stand for chunks 1, 2 and 3. Chunks 0 and 4 lie outside them and chunk 2 is null,
  // so the full read below mixes chunks sealed ahead with ones made through the cache.
  ahead.first = 1;
  ahead.chunks.push_back(r.seal_chunk(1, buffers.get()).value());
  ahead.chunks.push_back(nullptr);  // not made: read as usual
  ahead.chunks.push_back(r.seal_chunk(3, buffers.get()).value());
  EXPECT_EQ(r.chunks(), 5u);
  auto past = r.seal_chunk(5);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "past the end of the blob");
  // Offset 20 is the last header byte, which counts as chunk 0; 21 + 65,552 is the first byte of
  // chunk 1.
  EXPECT_EQ(r.chunk_at(20), 0u);
  EXPECT_EQ(r.chunk_at(21 + 65'552), 1u);
  Bytes out(whole.size());
  ASSERT_TRUE(r.read_at(0, out, ahead));
  EXPECT_EQ(out, whole);

  // A buffer whose chunk is gone is handed out again.
  const std::uint8_t* first = ahead.chunks[0]->data();
  // This was the only reference left: chunks taken from ahead do not enter the cache. Dropping it
  // sends the buffer back to the pool.
  ahead.chunks[0].reset();
  // The size asked for is the one the buffer already has, so its storage stays where it was and
  // the address can be compared.
  EXPECT_EQ(buffers->take(65'552)->data(), first);
}

// A file of `size` bytes holding `runs` of data (a pattern) and holes
// elsewhere; its bytes as a reader sees them.
struct SparseRun {
  std::uint64_t at;
  std::size_t len;
};
// The file gets its full length first and only the runs are written, which leaves the rest as
// holes where the file system supports them. The expected bytes start as zeros because holes read
// as zeros.
Bytes write_sparse(const fs::path& path, std::uint64_t size, const std::vector<SparseRun>& runs) {
  Bytes content(static_cast<std::size_t>(size), 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const SparseRun& run : runs) {
    const Bytes data = pattern(run.len, static_cast<std::uint32_t>(run.at + 1));
    std::copy(data.begin(), data.end(), content.begin() + static_cast<std::ptrdiff_t>(run.at));
    EXPECT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(run.at)), static_cast<ssize_t>(data.size()));
  }
  ::close(fd);
  return content;
}

// Bytes this process has read through read system calls so far.
std::uint64_t bytes_read_so_far() {
  // Linux lists names and numbers in pairs here. rchar counts what read calls return, from the
  // page cache too, so a cached file cannot hide a read.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

TEST(MadeBlobReader, ChunksInAHoleAreSealedFromZerosUnread) {
  platform::fs::testing::TempDir dir;
  const auto cipher = cipher_of(CipherId::XChaCha20Poly1305);
  constexpr std::uint64_t chunk = 65'536;
  {
    // A hole of 32 MiB: nothing of it is read, and it seals as zeros do.
    const fs::path hole = dir / "hole.bin";
    const Bytes zeros = write_sparse(hole, 512 * chunk, {});
    struct stat st{};
    ASSERT_EQ(::stat(hole.c_str(), &st), 0);
    // The same comparison the opening makes. Skipping leaves the whole test, including the cases
    // further down.
    if (st.st_blocks * 512 >= st.st_size) GTEST_SKIP() << "this file system leaves no holes";
    const MadeBlobReader r = open_made_reader(hole, cipher, zeros.size(), platform::blake3::hash(zeros)).value();
    // Taken after the reader is open, so that only the sealing falls between the two counts.
    const std::uint64_t before = bytes_read_so_far();
    std::vector<std::shared_ptr<const Bytes>> sealed;
    for (std::uint64_t k = 0; k < r.chunks(); ++k) sealed.push_back(r.seal_chunk(k).value());
    // The bound is not zero because reading /proc/self/io adds to rchar itself. A single full
    // chunk read from the file would already exceed it.
    EXPECT_LT(bytes_read_so_far() - before, chunk);
    const Bytes whole = encrypt_blob(*cipher, zeros).value();
    for (std::uint64_t k = 0; k < r.chunks(); ++k) {
      ASSERT_TRUE(std::equal(sealed[k]->begin(), sealed[k]->end(),
                             whole.begin() + static_cast<std::ptrdiff_t>(r.chunk_start(k))))
          << k;
    }
  }
  struct Case {
    std::string name;
    std::uint64_t size;
    std::vector<SparseRun> runs;
  };
  // The runs are placed against the chunk edges. In the second case five bytes fall in chunk 0 and
  // five in chunk 1, so neither may count as a hole, and no data follows them. In the fourth, the
  // probe for chunk 2 finds data at 196,608, exactly where that chunk ends, so it is still a hole.
  const std::vector<Case> cases{
      {"data in the middle chunk only", 3 * chunk, {{chunk + 10, 100}}},
      {"data across a chunk edge, a hole to the end", 4 * chunk + 7, {{chunk - 5, 10}}},
      {"a hole in the last, short chunk", 2 * chunk + 300, {{0, chunk}}},
      {"data at the very end", 3 * chunk + 1, {{3 * chunk, 1}}},
  };
  for (const Case& c : cases) {
    // Each case reuses this path; write_sparse truncates the file, so no data of the case before
    // remains.
    const fs::path path = dir / "sparse.bin";
    const Bytes content = write_sparse(path, c.size, c.runs);
    const MadeBlobReader r = open_made_reader(path, cipher, content.size(), platform::blake3::hash(content)).value();
    EXPECT_EQ(read(r, 0, r.size()), encrypt_blob(*cipher, content).value()) << c.name;
  }
  // A hole the file no longer reaches is not taken for zeros.
  const fs::path cut = dir / "cut.bin";
  const Bytes recorded = write_sparse(cut, 3 * chunk, {});
  const MadeBlobReader r = open_made_reader(cut, cipher, recorded.size(), platform::blake3::hash(recorded)).value();
  // 131,082 bytes are left. Chunk 1 ends at 131,072 and still lies in the hole; chunk 2 would need
  // 196,608, so it is read instead, gets 10 bytes and meets the end.
  ASSERT_EQ(::truncate(cut.c_str(), static_cast<off_t>(2 * chunk + 10)), 0);
  EXPECT_TRUE(r.seal_chunk(1));
  auto short_chunk = r.seal_chunk(2);
  ASSERT_FALSE(short_chunk);
  EXPECT_EQ(short_chunk.error().message(), "the file is shorter than recorded");
}

TEST(ReadFileRangeExact, FillsOrSaysTheFileIsShorter) {
  platform::fs::testing::TempDir dir;
  const Bytes bytes = pattern(5000);
  write_file(dir / "f", bytes);
  auto f = platform::fs::open_no_follow(dir / "f", {}).value();
  Bytes out(1000);
  // 4000 + 1000 ends exactly at the end of the file. One byte further on, only 999 bytes come
  // before the end, and the call fails rather than return a part.
  ASSERT_TRUE(read_file_range_exact(f, out, 4000));
  EXPECT_EQ(out, Bytes(bytes.begin() + 4000, bytes.end()));
  auto short_read = read_file_range_exact(f, out, 4001);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_read.error().message(), "the file is shorter than recorded");
}

TEST(TakeStreamError, GivesBackTheWrappedBlobError) {
  const BlobFormatError changed = take_stream_error(blob_error_as_io(BlobFormatError::PlaintextChanged{}));
  EXPECT_TRUE(changed.is<BlobFormatError::PlaintextChanged>());
  // An I/O error that carries no blob error comes back as the Io case with its own kind kept.
  const BlobFormatError plain = take_stream_error(platform::error::IoError::from_errno(ENOENT));
  ASSERT_TRUE(plain.is<BlobFormatError::Io>());
  EXPECT_EQ(std::get<BlobFormatError::Io>(plain.variant()).error.kind(), IoErrorKind::NotFound);
}

TEST(ReadBlobPlaintext, AppendsOnlyWhatDecrypts) {
  const auto x = cipher_of(CipherId::XChaCha20Poly1305);
  const Bytes empty_blob = encrypt_blob(*x, {}).value();
  ASSERT_EQ(empty_blob.size(), 37u);
  // The bytes already in out must survive: plaintext is appended behind them, and the value
  // returned counts the new bytes alone.
  Bytes out = {9, 9};
  EXPECT_EQ(read_blob_plaintext(*x, empty_blob, out).value(), 0u);
  EXPECT_EQ(out, (Bytes{9, 9}));

  const Bytes plain = pattern(65'537);
  const Bytes two = encrypt_blob(*x, plain).value();
  ASSERT_EQ(read_blob_plaintext(*x, two, out).value(), plain.size());
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), plain);

  Bytes mismatch = empty_blob;
  mismatch[1] = 0;
  struct Case {
    const char* name;
    Bytes blob;
    std::string error;
  };
  // The four-byte blobs are shorter than a header, yet their version or cipher is what gets
  // reported. The second chunk of two is 1 + 16 = 17 bytes; with it gone, chunk 0 is taken as the
  // last, and its nonce no longer matches. An extra byte at the end spoils the tag of chunk 1.
  const Case cases[] = {
      {"one byte", {1}, "blob is truncated"},
      {"version 2", {2, 1, 0, 0}, "unsupported blob format version 2"},
      {"cipher 5", {1, 5, 0, 0}, "unknown cipher id 5"},
      {"other cipher", mismatch, "blob was written with cipher None, expected XChaCha20Poly1305"},
      {"short prefix", {1, 1, 0}, "blob is truncated"},
      {"last chunk gone", Bytes(two.begin(), two.end() - 17), "chunk 0 failed authentication"},
      {"trailing byte", [&] { Bytes b = two; b.push_back(0); return b; }(), "chunk 1 failed authentication"},
  };
  for (const Case& c : cases) {
    // With the trailing byte, chunk 0 decrypts before chunk 1 fails, and still none of it may be
    // left in the output.
    Bytes kept = {4};
    auto r = read_blob_plaintext(*x, c.blob, kept);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(kept, Bytes{4}) << c.name;
  }
}

}  // namespace
}  // namespace lumbrel_core::blob::made_test

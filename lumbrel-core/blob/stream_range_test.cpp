/*
 * Checks two ways of producing a blob bit by bit against encrypt_blob as the reference:
 * EncryptingReader, which streams it front to back, and MadeBlob, which fills byte ranges at
 * chosen positions. Comparing bytes works because the header is made from the cipher and the
 * plaintext's hash, so the same key and plaintext give the same blob. Both take that hash before
 * reading any plaintext, so some tests pass a hash or length that disagrees with the source and
 * expect PlaintextChanged. The others cover read failures, chunk positions and the chunk limit.
 */
#include <gtest/gtest.h>

#include <random>

#include "lumbrel-core/blob/range.hpp"
#include "lumbrel-core/blob/stream.hpp"
#include "lumbrel-core/blob/testing/blobs.hpp"
#include "lumbrel-core/blob/whole.hpp"

namespace lumbrel_core::blob::stream_range_test {
namespace {

using platform::crypto::SecretKey32;
using platform::error::IoError;
using Bytes = std::vector<std::uint8_t>;
using testing::cipher_of;
using testing::pattern;

// Hands out the plaintext in short, uneven reads, as files and pipes may.
class TrickleSource final : public PlaintextSource {
 public:
  explicit TrickleSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    // Tested before the copy, so the read that crosses the limit still delivers its bytes and the
    // following call fails.
    if (fail_after_ && served_ >= *fail_after_) return std::unexpected(IoError::from_errno(EIO));
    const std::size_t n = std::min({out.size(), bytes_.size(), step_});
    std::copy(bytes_.begin(), bytes_.begin() + n, out.begin());
    bytes_ = bytes_.subspan(n);
    served_ += n;
    // Reads give 1, 1001, 2001 and so on up to 8001 bytes, then 1082 (8001 % 7919 + 1000). The
    // step is never 0, so a read of 0 bytes into a non-empty buffer means the end.
    step_ = step_ % 7919 + 1000;
    return n;
  }
  std::optional<std::size_t> fail_after_;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t step_ = 1;
  std::size_t served_ = 0;
};

// Joins the pieces until an empty one, which marks the end. A failure also stops the loop and
// returns what came before it, with the test already marked as failed.
Bytes drain(EncryptingReader& reader) {
  Bytes out;
  for (;;) {
    auto piece = reader.next();
    EXPECT_TRUE(piece) << piece.error().message();
    if (!piece || piece->empty()) return out;
    out.insert(out.end(), piece->begin(), piece->end());
  }
}

TEST(EncryptingReader, GivesTheSameBytesAsWholeBlobEncryption) {
  for (const CipherId id : {CipherId::XChaCha20Poly1305, CipherId::None}) {
    const auto cipher = cipher_of(id);
    // The sizes sit around the chunk border: empty, one byte less than a chunk, exactly one, one
    // byte more, an exact multiple, and 200,000, which is three chunks and 3,392 bytes.
    for (const std::size_t n : {0, 1, 65'535, 65'536, 65'537, 3 * 65'536, 200'000}) {
      const Bytes plain = pattern(n);
      TrickleSource source(plain);
      EncryptingReader reader(cipher, platform::blake3::hash(plain), source);
      EXPECT_EQ(drain(reader), encrypt_blob(*cipher, plain).value()) << n;
      EXPECT_TRUE(reader.next()->empty());  // stays at the end
    }
  }
}

TEST(EncryptingReader, ReadFormMatchesPieceForm) {
  const auto cipher = cipher_of(CipherId::XChaCha20Poly1305);
  const Bytes plain = pattern(150'000);
  BytesSource source(plain);
  EncryptingReader reader(cipher, platform::blake3::hash(plain), source);
  Bytes out;
  // 5,000 does not divide a sealed chunk, so reads end in the middle of pieces and the reader has
  // to keep the rest for the next call.
  std::uint8_t buf[5000];
  for (;;) {
    auto n = reader.read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  EXPECT_EQ(out, encrypt_blob(*cipher, plain).value());
}

TEST(EncryptingReader, RefusesAPlaintextThatChangedBeforeItsLastChunk) {
  const auto cipher = cipher_of(CipherId::XChaCha20Poly1305);
  const Bytes recorded = pattern(140'000);
  // The 140,000 bytes make three chunks, the last of 8,928. The flipped bit lies in the second
  // chunk, and the shorter and longer variants still have three chunks, so the count of pieces
  // below fits all three cases.
  for (const Bytes& now : {[&] { Bytes b = recorded; b[70'000] ^= 1; return b; }(),
                           Bytes(recorded.begin(), recorded.end() - 1),
                           [&] { Bytes b = recorded; b.push_back(0); return b; }()}) {
    BytesSource source(now);
    EncryptingReader reader(cipher, platform::blake3::hash(recorded), source);
    std::size_t pieces = 0;
    for (;;) {
      auto piece = reader.next();
      if (!piece) {
        EXPECT_TRUE(piece.error().is<BlobFormatError::PlaintextChanged>());
        break;
      }
      // An empty piece here would mean a normal end, so the error has to arrive in place of the
      // last chunk.
      ASSERT_FALSE(piece->empty()) << "a changed plaintext came out whole";
      ++pieces;
    }
    EXPECT_EQ(pieces, 3u);  // the header and the two chunks before the last
    // After an error the reader reports the end instead of repeating the error or going on.
    EXPECT_TRUE(reader.next()->empty());
  }
}

TEST(EncryptingReader, PassesReadFailuresOnAsIo) {
  const Bytes plain = pattern(100'000);
  TrickleSource source(plain);
  // The first chunk ends at 65,536, yet its piece is expected to fail, so the reader must read
  // past a chunk before handing it out.
  source.fail_after_ = 70'000;
  EncryptingReader reader(cipher_of(CipherId::XChaCha20Poly1305), platform::blake3::hash(plain), source);
  ASSERT_TRUE(reader.next());  // the header
  auto r = reader.next();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<BlobFormatError::Io>());
  EXPECT_NE(r.error().source(), nullptr);
}

TEST(MadeBlob, RangesAreSlicesOfTheWholeBlob) {
  for (const CipherId id : {CipherId::XChaCha20Poly1305, CipherId::None}) {
    const auto cipher = cipher_of(id);
    const Bytes plain = pattern(3 * 65'536 + 777);
    const Bytes whole = encrypt_blob(*cipher, plain).value();
    const MadeBlob made(cipher, platform::blake3::hash(plain), plain.size());
    ASSERT_EQ(made.size(), whole.size());
    BytesAt source(plain);

    // The distance between chunk starts includes the tag, so it is taken from the cipher and not
    // fixed for both.
    const std::size_t h = made.header().size(), s = 65'536 + cipher->tag_len();
    // Covers the header alone, header into chunk, one exact chunk, a range with 3 bytes before a
    // chunk border and 7 after it, several chunks, the short last chunk, the last byte, and an
    // empty range at the very end.
    std::vector<std::pair<std::size_t, std::size_t>> ranges = {
        {0, whole.size()}, {0, 1},      {0, h},          {1, h + 10},       {h, s},         {h + s - 3, 10},
        {h + s, 2 * s},    {h + 2 * s, whole.size() - h - 2 * s}, {whole.size() - 1, 1}, {whole.size(), 0},
    };
    // The fixed seed gives the same ranges in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
      const std::size_t start = rng() % whole.size();
      ranges.emplace_back(start, rng() % (whole.size() - start + 1));
    }
    for (const auto& [start, len] : ranges) {
      Bytes out(len);
      auto r = made.read_range(source, start, out);
      ASSERT_TRUE(r) << start << "+" << len << ": " << r.error().message();
      EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + static_cast<std::ptrdiff_t>(start)))
          << start << "+" << len;
    }
    Bytes two(2);
    auto past = made.read_range(source, whole.size() - 1, two);
    ASSERT_FALSE(past);
    EXPECT_TRUE(past.error().is<BlobFormatError::Io>());
    // An empty range may start at the end, as in the list above, but not one byte beyond it.
    EXPECT_FALSE(made.read_range(source, whole.size() + 1, std::span<std::uint8_t>()));
  }
}

TEST(MadeBlob, LocatesChunksAtFixedPlaces) {
  const MadeBlob made(cipher_of(CipherId::XChaCha20Poly1305), {}, 10 * 65'536);
  EXPECT_EQ(made.locate(21).chunk, 0u);
  EXPECT_EQ(made.locate(21 + 65'552).chunk, 1u);
  // With a 21-byte header and 65,536 + 16 tag bytes per chunk, this is the last byte of chunk 0,
  // part of its tag.
  EXPECT_EQ(made.locate(21 + 65'552 - 1).offset, 65'551u);
  EXPECT_EQ(made.locate(21 + 3 * 65'552 + 5).offset, 5u);
}

// Fails the test when any plaintext is read.
class NoReads final : public PlaintextAt {
 public:
  std::expected<std::size_t, IoError> read_at(std::uint64_t, std::span<std::uint8_t>) override {
    ADD_FAILURE() << "plaintext was read";
    return 0;
  }
};

TEST(MadeBlob, RefusesChunksPastTheLimitBeforeSealingAndShortPlaintexts) {
  const auto cipher = cipher_of(CipherId::XChaCha20Poly1305);
  const std::uint64_t huge = max_chunks * 65'536 + 1;  // one byte past 2^32 chunks
  const MadeBlob made(cipher, {}, huge);
  NoReads no_reads;
  Bytes out(100);
  // The last chunk holds 1 plaintext byte and its tag, 17 bytes, so these 50 also take 33 from the
  // chunk before. That one is within the limit, but the range must be refused before even its
  // plaintext is read.
  auto r = made.read_range(no_reads, made.size() - 50, out.size() > 50 ? std::span(out).first(50) : std::span(out));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<BlobFormatError::TooManyChunks>());

  const Bytes plain = pattern(1000);
  // The hash matches the 1,000 bytes present, so only the missing length can cause the refusal.
  const MadeBlob recorded(cipher, platform::blake3::hash(plain), 2000);  // the file has shrunk since
  BytesAt shrunk(plain);
  Bytes all(recorded.size());
  EXPECT_TRUE(recorded.read_range(shrunk, 0, all).error().is<BlobFormatError::PlaintextChanged>());
}

}  // namespace
}  // namespace lumbrel_core::blob::stream_range_test

/*
 * Tests streamed decryption against the whole-blob functions, which act as the reference for both
 * output and error messages. Blobs are made with encrypt_blob from repeatable data, then fed
 * through decrypt_blob_stream by a reader giving short pieces, or pushed directly into a
 * BlobOpener in chosen sizes. The cases cover chunk boundaries, damaged, cut and mislabelled
 * blobs, failing writers, and how long the plaintext spans stay valid.
 */
#include "lumbrel-core/blob/stream_decrypt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "lumbrel-core/blob/whole.hpp"

namespace lumbrel_core::blob::stream_decrypt_test {
namespace {

using platform::crypto::SecretKey32;
using platform::error::IoError;
using platform::error::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

// A generator with a fixed start, so equal lengths give equal bytes on every run. The top byte is
// used because the low bits of such a generator repeat after short periods.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  std::uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

std::shared_ptr<const BlobCipher> cipher_of(CipherId id) {
  SecretKey32 k;
  std::fill(k.mutable_bytes().begin(), k.mutable_bytes().end(), 0x42);
  return make_blob_cipher(id, k);
}

// Reads `blob` in pieces of at most 5,000 bytes, as a file read may return.
BlobRead reader_of(const Bytes& blob) {
  // The position is shared, so copies of the returned function continue from the same place. The
  // blob is held by reference and must outlive the reader.
  auto at = std::make_shared<std::size_t>(0);
  return [&blob, at](std::span<std::uint8_t> out) -> std::expected<std::size_t, IoError> {
    // No full chunk fits in 5,000 bytes, so full chunks always take the gathering path here.
    const std::size_t n = std::min({out.size(), blob.size() - *at, std::size_t{5000}});
    std::memcpy(out.data(), blob.data() + *at, n);
    *at += n;
    return n;
  };
}

struct Collected {
  Bytes bytes;
  // The writer points back to this object, which must outlive it. A temporary Collected works only
  // within a single full expression.
  PlainWrite writer() {
    return [this](std::span<const std::uint8_t> s) -> std::expected<void, IoError> {
      bytes.insert(bytes.end(), s.begin(), s.end());
      return {};
    };
  }
};

TEST(DecryptBlobStream, MatchesTheWholeBlobDecryption) {
  for (const CipherId id : {CipherId::None, CipherId::XChaCha20Poly1305}) {
    const auto cipher = cipher_of(id);
    // These lengths give 1, 1, 1, 2 and 4 chunks, so the last chunk is empty, tiny, exactly full,
    // one byte long, and short after several full ones.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, chunk_size, chunk_size + 1, 3 * chunk_size + 17}) {
      const Bytes plain = pattern(n);
      const Bytes blob = encrypt_blob(*cipher, plain).value();
      EXPECT_EQ(plaintext_size_of(*cipher, blob.size()).value(), n);
      Collected out;
      const auto got = decrypt_blob_stream(*cipher, blob.size(), reader_of(blob), out.writer());
      ASSERT_TRUE(got) << n << ": " << got.error().message();
      EXPECT_EQ(*got, n);
      EXPECT_EQ(out.bytes, plain);
    }
  }
}

TEST(DecryptBlobStream, RefusesDamageAsTheWholeDecryptionDoes) {
  const auto cipher = cipher_of(CipherId::XChaCha20Poly1305);
  const Bytes blob = encrypt_blob(*cipher, pattern(2 * chunk_size + 5)).value();

  Bytes flipped = blob;
  // The last chunk is 5 bytes plus a 16-byte tag, so this changes its tag and leaves the first two
  // chunks intact.
  flipped[blob.size() - 3] ^= 1;
  Collected out;
  const auto bad = decrypt_blob_stream(*cipher, flipped.size(), reader_of(flipped), out.writer());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), decrypt_blob(*cipher, flipped).error().message());
  EXPECT_EQ(out.bytes.size(), 2 * chunk_size);  // the chunks before the damaged one only

  Bytes other = blob;
  // Byte 1 is the cipher id, so the header check fails before a chunk is opened.
  other[1] = 0;
  EXPECT_EQ(decrypt_blob_stream(*cipher, other.size(), reader_of(other), Collected().writer()).error().message(),
            decrypt_blob(*cipher, other).error().message());
  // Shorter than it says: the last read comes back empty.
  const Bytes cut(blob.begin(), blob.end() - 100);
  // Losing 100 bytes removes the 21-byte last chunk and 79 bytes of the one before. That chunk is
  // never complete, so the result is Truncated and not a failed decryption.
  EXPECT_TRUE(std::holds_alternative<BlobFormatError::Truncated>(
      decrypt_blob_stream(*cipher, blob.size(), reader_of(cut), Collected().writer()).error().variant()));
  // A length no blob has.
  EXPECT_FALSE(plaintext_size_of(*cipher, 2 + 19 + 15));
  // Three bytes cannot hold the 21-byte header; the size above has a header but a body one byte
  // short of a tag.
  EXPECT_FALSE(plaintext_size_of(*cipher, 3));
}

TEST(DecryptBlobStream, WriteFailureStopsAtOnce) {
  const auto cipher = cipher_of(CipherId::XChaCha20Poly1305);
  const Bytes blob = encrypt_blob(*cipher, pattern(3 * chunk_size)).value();
  int calls = 0;
  // Fails on its first call, although three chunks are available, so a count of 1 shows that
  // nothing is written after a failure.
  const PlainWrite full = [&](std::span<const std::uint8_t>) -> std::expected<void, IoError> {
    ++calls;
    return std::unexpected(IoError::from_errno(ENOSPC));
  };
  const auto r = decrypt_blob_stream(*cipher, blob.size(), reader_of(blob), full);
  ASSERT_FALSE(r);
  const auto* io = std::get_if<BlobFormatError::Io>(&r.error().variant());
  ASSERT_NE(io, nullptr);
  // The error number must survive the wrapping into Io, so callers can tell a full disk from other
  // failures.
  EXPECT_EQ(io->error.raw_os_error(), ENOSPC);
  EXPECT_EQ(calls, 1);
}


// Pieces of every kind of cut: inside the header, across chunk ends, whole
// chunks and more at once; the plaintext of a push is read only after it,
// as a writer that gathers the spans for one write does.
TEST(BlobOpener, PiecesOfAnyLengthGiveThePlaintextWhichStaysUntilTheNextPush) {
  for (const CipherId id : {CipherId::None, CipherId::XChaCha20Poly1305}) {
    const auto cipher = cipher_of(id);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, chunk_size, 5 * chunk_size + 17}) {
      const Bytes plain = pattern(n);
      Bytes blob = encrypt_blob(*cipher, plain).value();
      // Pieces of 1 and 7 bytes split the header. With a 16-byte tag, chunk_size + 3 is below the
      // 65,552-byte sealed chunk, so full chunks are gathered, while the two largest sizes also
      // open chunks in place.
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, chunk_size + 3, 3 * chunk_size, blob.size()}) {
        // Opening overwrites the pushed bytes with plaintext, so each piece size needs a fresh
        // copy.
        Bytes copy = blob;
        BlobOpener opener(*cipher, copy.size());
        Bytes out;
        std::size_t at = 0;
        do {
          const std::size_t len = std::min(piece, copy.size() - at);
          std::vector<std::span<const std::uint8_t>> spans;
          const PlainWrite keep = [&](std::span<const std::uint8_t> s) -> std::expected<void, IoError> {
            spans.push_back(s);
            return {};
          };
          ASSERT_TRUE(opener.push(std::span(copy).subspan(at, len), keep)) << n << " in " << piece;
          // The spans are read only after push returns and before the next one, which may reuse
          // the memory behind them.
          for (const auto& s : spans) out.insert(out.end(), s.begin(), s.end());
          at += len;
        } while (at < copy.size());
        ASSERT_EQ(opener.finish().value(), n) << n << " in " << piece;
        EXPECT_EQ(out, plain) << n << " in " << piece;
      }
    }
  }
}

TEST(BlobOpener, RefusesWhatTheBlobCannotHoldAndStaysFailed) {
  const auto cipher = cipher_of(CipherId::XChaCha20Poly1305);
  Bytes blob = encrypt_blob(*cipher, pattern(2 * chunk_size)).value();
  {
    BlobOpener opener(*cipher, blob.size());
    // With one byte missing the last chunk just waits, so push succeeds and only finish can report
    // the cut.
    ASSERT_TRUE(opener.push(std::span(blob).first(blob.size() - 1), Collected().writer()));
    EXPECT_TRUE(std::holds_alternative<BlobFormatError::Truncated>(opener.finish().error().variant()));
  }
  {
    // The opener expects one byte fewer than it gets, so the size check refuses the whole piece
    // before looking at the header.
    BlobOpener opener(*cipher, blob.size() - 1);
    EXPECT_FALSE(opener.push(blob, Collected().writer()));
  }
  Bytes flipped = blob;
  // The header takes bytes 0 to 20, so byte 30 lies in the first chunk and no plaintext may come
  // out.
  flipped[30] ^= 1;
  BlobOpener opener(*cipher, flipped.size());
  Collected out;
  const auto bad = opener.push(flipped, out.writer());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(out.bytes.empty());
  EXPECT_EQ(bad.error().message(), decrypt_blob(*cipher, flipped).error().message());
  // Even an empty push returns the stored failure.
  EXPECT_FALSE(opener.push({}, out.writer()));
  EXPECT_FALSE(opener.finish());
}

}  // namespace
}  // namespace lumbrel_core::blob::stream_decrypt_test

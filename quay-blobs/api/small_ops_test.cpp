/*
 * Covers the small helpers, using real temporary files for the sizes, and two stream adapters of
 * the blob calls over in-memory channels. The upload test queues its updates before anything reads
 * them. The observe test plays the store's side through the fake store's hook, so it decides which
 * bitfields arrive and when the stream ends.
 */
#include "quay-blobs/api/small_ops.hpp"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/api/testing/fake_store.hpp"

namespace quay_blobs::api {
namespace {

using testing::run_to_end;

TEST(EmojiFingerprint, ThreeEmojiFromTheDigest) {
  // BLAKE3("") begins af 13 49: indexes 49, 19 (the one 3-byte entry) and 10.
  EXPECT_EQ(path_emoji_fingerprint({}), "\U0001F3B2\u2665\U0001F917");
  // 4 + 3 + 4 bytes of UTF-8.
  EXPECT_EQ(path_emoji_fingerprint({}).size(), 11u);
  for (std::uint8_t i = 0; i < 50; ++i) {
    const std::vector<std::uint8_t> input(8, i);
    const auto f = path_emoji_fingerprint(input);
    EXPECT_GE(f.size(), 9u);
    EXPECT_LE(f.size(), 12u);
  }
}

TEST(SizesFile, ReadsTheLastWholeSlot) {
  struct Case {
    std::size_t length;
    std::uint64_t size;
  };
  // Byte i of the file holds i, so slot k reads as bytes 8k .. 8k+7.
  auto slot = [](std::uint64_t k) {
    // slot(1) is bytes 8 to 15, lowest first: 0x0F0E0D0C0B0A0908.
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < 8; ++i) v |= (8 * k + i) << (8 * i);
    return v;
  };
  // 17 bytes hold two whole slots and one stray byte, which is ignored.
  const std::vector<Case> cases = {{0, 0}, {7, 0}, {8, slot(0)}, {17, slot(1)}, {24, slot(2)}};
  for (const auto& c : cases) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    for (std::size_t i = 0; i < c.length; ++i) std::fputc(static_cast<int>(i), f);
    // pread goes past the stdio buffer, so the bytes must reach the descriptor first.
    std::fflush(f);
    const auto r = file_read_exact_at(fileno(f));
    ASSERT_TRUE(r.has_value()) << c.length;
    EXPECT_EQ(*r, c.size) << c.length;
    std::fclose(f);
  }
  EXPECT_FALSE(file_read_exact_at(-1).has_value());
}

// Collects until the stream ends; an error is kept as an item and does not stop the loop.
std::vector<ByteStreamUpdates::Item> drain(asio::io_context& ctx, ByteStreamUpdates s) {
  return run_to_end(ctx, [](ByteStreamUpdates stream) -> asio::awaitable<std::vector<ByteStreamUpdates::Item>> {
    std::vector<ByteStreamUpdates::Item> out;
    for (;;) {
      auto item = co_await stream.next();
      if (!item) break;
      out.push_back(std::move(*item));
    }
    co_return out;
  }(std::move(s)));
}

TEST(ByteStreamUpload, PiecesUntilEnd) {
  asio::io_context ctx;
  {
    // Room for all the updates, since try_send cannot wait and nothing reads yet.
    auto [tx, rx] = platform::runtime::mpsc::channel<ByteStreamUpdate>(4);
    (void)tx.try_send(byte_stream::Chunk{Bytes::copy_of("ab")});
    (void)tx.try_send(byte_stream::Chunk{Bytes::copy_of("c")});
    (void)tx.try_send(byte_stream::End{});
    auto items = drain(ctx, byte_stream_updates_into_stream(std::move(rx)));
    // End closes the stream without becoming an item.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(*items[0], Bytes::copy_of("ab"));
    EXPECT_EQ(*items[1], Bytes::copy_of("c"));
  }
  {
    auto [tx, rx] = platform::runtime::mpsc::channel<ByteStreamUpdate>(4);
    (void)tx.try_send(byte_stream::Chunk{Bytes::copy_of("ab")});
    { auto gone = std::move(tx); }
    auto items = drain(ctx, byte_stream_updates_into_stream(std::move(rx)));
    // The sender went away before End, which yields the piece and then an error.
    ASSERT_EQ(items.size(), 2u);
    ASSERT_FALSE(items[1].has_value());
    EXPECT_EQ(items[1].error().kind(), platform::error::IoErrorKind::UnexpectedEof);
  }
}

TEST(ObserveWait, UntilABitfieldMeetsTheCondition) {
  asio::io_context ctx;
  testing::FakeStore store;
  store.before = [](testing::FakeStore&, StoreMessage& m) {
    if (auto* obs = std::get_if<ObserveMsg>(&m)) {
      (void)obs->reply.try_send(Bitfield{5000, ChunkRanges::range(0, 2)});
      (void)obs->reply.try_send(Bitfield::complete(5000));
      // Taken over here: the loop drops the message, and with it the reply sender, so the stream
      // ends after two items.
      return true;
    }
    return false;
  };
  auto client = store.start(ctx);
  auto complete = [](const Bitfield& b) { return b.ranges.is_all(); };
  const auto done = run_to_end(ctx, observe_progress_wait(blobs_observe(client, testing::hash_of(1)), complete));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, Bitfield::complete(5000));
  // Rejects both bitfields, so the wait runs into the end of the stream.
  auto never = [](const Bitfield&) { return false; };
  const auto ended = run_to_end(ctx, observe_progress_wait(blobs_observe(client, testing::hash_of(1)), never));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().into_api_error().io_error().message(), "unexpected end of stream");
}

}  // namespace
}  // namespace quay_blobs::api

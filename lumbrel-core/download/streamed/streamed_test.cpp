// Landing from a real file blob store: a blob the store holds whole lands
// from it; one it never gets is given up, and the next attempt starts clean.
#include "lumbrel-core/download/streamed/streamed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/transport/quay/batches/batches.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/api/tags.hpp"
#include "quay-blobs/get/store_calls.hpp"

namespace lumbrel_core::download::streamed {
namespace {

namespace fs = std::filesystem;
namespace qb = transport::quay::batches;
using quay_blobs::protocol::Bytes;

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

class Streamed : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::crypto::SecretKey32 key;
    std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), 3);
    cipher_ = blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, key);
    partial_ = files::prepare_partial_folder(dir_.path(), std::nullopt).value();
  }

  StreamedFile file_for(const Hash& hash, std::uint64_t size, std::uint64_t blob_size) {
    const std::string hex = hash.to_hex();
    return StreamedFile{"sub/big.bin", size, 1'234'567, hash, blob_size, dir_.path(),
                        partial_ / (hex + ".plain"), partial_ / (hex + ".blob")};
  }

  template <class F>
  void with_store(F body) {
    platform::runtime::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto store = co_await qb::open_batch_store(data_.path(), "b0-test");
      store_folder_ = data_.path() / "b0-test";
      EXPECT_TRUE(store);
      if (!store) co_return;
      auto client = store->client();
      co_await body(client);
      (void)co_await quay_blobs::get::store_shutdown(client);
    }());
  }

  platform::fs::testing::TempDir dir_;
  platform::fs::testing::TempDir data_;
  std::shared_ptr<const blob::BlobCipher> cipher_;
  fs::path partial_;
  fs::path store_folder_;
};

TEST_F(Streamed, ABlobTheStoreHoldsLandsFromItAndOnlyThePlaceIsWritten) {
  // Several read steps and a last chunk that is cut short.
  const auto plain = pattern(2 * read_step + 70'001);
  const auto made = blob::encrypt_blob(*cipher_, plain).value();
  with_store([&](quay_blobs::api::BlobStoreClient client) -> asio::awaitable<void> {
    auto add = quay_blobs::api::blobs_import_bytes(client, {Bytes::copy_of(made), {}, 0});
    auto tag = co_await quay_blobs::api::add_progress_with_tag(std::move(add));
    EXPECT_TRUE(tag);
    if (!tag) co_return;
    const StreamedFile file = file_for(tag->hash, plain.size(), made.size());
    // What an earlier attempt left goes first.
    std::ofstream(file.partial_copy) << "stale";
    std::ofstream(file.blob_file) << "stale";
    auto started = co_await StreamedLanding::start(client, store_folder_, file, cipher_);
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto landing = std::move(*started).finish(std::nullopt);
    auto placed = co_await landing.join();
    EXPECT_TRUE(placed) << (placed ? "" : placed.error().message());
    if (!placed) co_return;
    EXPECT_TRUE(files::landed_stamp(*placed));
  });
  EXPECT_EQ(read_all(dir_.path() / "sub" / "big.bin"), plain);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "sub" / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(partial_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::string(files::here_mark_name)});
}

TEST_F(Streamed, AGivenUpLandingKeepsItsCopyUntilTheNextAttemptClearsIt) {
  const auto plain = pattern(read_step + 1);
  const auto made = blob::encrypt_blob(*cipher_, plain).value();
  const Hash never(std::array<std::uint8_t, 32>{7});
  with_store([&](quay_blobs::api::BlobStoreClient client) -> asio::awaitable<void> {
    const StreamedFile file = file_for(never, plain.size(), made.size());
    auto first = co_await StreamedLanding::start(client, store_folder_, file, cipher_);
    EXPECT_TRUE(first);
    if (!first) co_return;
    first->abandon();
    EXPECT_TRUE(fs::exists(file.partial_copy));
    auto again = co_await StreamedLanding::start(client, store_folder_, file, cipher_);
    EXPECT_TRUE(again);
    EXPECT_TRUE(fs::exists(file.partial_copy));
    EXPECT_EQ(fs::file_size(file.partial_copy), 0u);
  });
  EXPECT_FALSE(fs::exists(dir_.path() / "sub"));
}

}  // namespace
}  // namespace lumbrel_core::download::streamed

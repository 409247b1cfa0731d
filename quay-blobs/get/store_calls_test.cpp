/*
 * Runs the store calls against an in-process fake store. Good reads are compared with a byte
 * pattern rebuilt from the length alone, while bad exports and the shutdown are scripted through
 * the store's `before` hook, which answers the message itself.
 */
#include "quay-blobs/get/store_calls.hpp"

#include <gtest/gtest.h>

#include "quay-blobs/api/testing/fake_store.hpp"

namespace quay_blobs::get {
namespace {

using api::testing::FakeStore;
using api::testing::run_to_end;
using namespace protocol;

Bytes pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return Bytes(std::move(v));
}

TEST(BlobsGetBytes, JoinsLeavesInOrder) {
  asio::io_context ctx;
  FakeStore store;
  // The seeds size % 251 are 0, 100, 69, 70 and 51, all different, so no size reuses the seed of
  // another.
  for (std::size_t size : {0, 100, 16'384, 16'385, 50'000}) {
    const Hash h = api::testing::hash_of(static_cast<std::uint8_t>(size % 251));
    store.blobs[h] = pattern(size);
    auto client = store.start(ctx);
    auto got = run_to_end(ctx, blobs_get_bytes(client, h));
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(*got, pattern(size)) << size;
  }
}

// Items a misbehaving store sends for any export.
void script_export(FakeStore& store, std::vector<ExportBaoItem> items) {
  // The hook holds its own copy of the items because it is called after this function has
  // returned. It returns false for messages other than exports, and true once it has queued the
  // scripted items.
  store.before = [items](FakeStore&, api::StoreMessage& m) {
    auto* exp = std::get_if<api::ExportBaoMsg>(&m);
    if (exp == nullptr) return false;
    for (const auto& item : items) (void)exp->reply.try_send(item);
    return true;
  };
}

TEST(BlobsGetBytes, RefusesLeavesThatDoNotMakeTheBlob) {
  struct Case {
    std::string name;
    std::vector<ExportBaoItem> items;
  };
  const Bytes a = pattern(16'384), b = pattern(100);
  // The overlap keeps the total right (16384 + 100 = 16484), so only the offset check can refuse
  // it. The short case passes every leaf check and fails on the final sum.
  const std::vector<Case> cases{
      {"a gap", {export_bao::Size{32'868}, export_bao::Leaf{0, a}, export_bao::Leaf{16'484, b}, export_bao::Done{}}},
      {"an overlap", {export_bao::Size{16'484}, export_bao::Leaf{0, a}, export_bao::Leaf{16'000, b}, export_bao::Done{}}},
      {"short of the size", {export_bao::Size{40'000}, export_bao::Leaf{0, a}, export_bao::Done{}}},
      {"past the size", {export_bao::Size{100}, export_bao::Leaf{0, a}, export_bao::Done{}}},
      {"an error item", {export_bao::Size{100}, export_bao::Error{IoError(platform::error::IoErrorKind::Other, "x")}}},
  };
  for (const Case& c : cases) {
    asio::io_context ctx;
    FakeStore store;
    script_export(store, c.items);
    auto client = store.start(ctx);
    auto got = run_to_end(ctx, blobs_get_bytes(client, api::testing::hash_of(1)));
    EXPECT_FALSE(got) << c.name;
  }
}

TEST(StoreShutdown, WaitsForTheAnswerAndFailsOnAnEndedStore) {
  asio::io_context ctx;
  FakeStore store;
  store.before = [](FakeStore& s, api::StoreMessage& m) {
    auto* down = std::get_if<api::ShutdownMsg>(&m);
    if (down == nullptr) return false;
    (void)down->reply.send(std::monostate{});
    // Set after the answer is sent, so the first shutdown succeeds and the later calls meet an
    // ended store.
    s.stop = true;
    return true;
  };
  auto client = store.start(ctx);
  EXPECT_TRUE(run_to_end(ctx, store_shutdown(client)));
  EXPECT_FALSE(run_to_end(ctx, store_shutdown(client)));
  EXPECT_FALSE(run_to_end(ctx, blobs_get_bytes(client, api::testing::hash_of(1))));
}

}  // namespace
}  // namespace quay_blobs::get

// Helpers for tests of blob stores through their client: driving the
// streaming calls to their end, and checking a verified export with the
// verifying decoder.
//
// Every helper takes what it awaits by value (or a named reference), so it is
// safe to call inside co_await with named arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/api/client.hpp"

namespace quay_blobs::store::testing {

using api::BlobStoreClient;
using protocol::Bytes;
using protocol::ChunkRanges;
using protocol::Hash;

// A runtime of two workers for a store test, and the run of a test body (a
// callable that gives an awaitable) to its end on it.
class TestRuntime {
 public:
  TestRuntime();
  template <class F>
  void run(F body) {
    runtime_.block_on(body());
  }
  platform::runtime::Runtime& runtime() { return runtime_; }

 private:
  platform::runtime::Runtime runtime_;
};

// A test whose body runs on a TestRuntime: `run([&]() -> asio::awaitable<void> { ... });`
class StoreTest : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    runtime_.run(std::move(body));
  }
  TestRuntime runtime_;
};

// `n` bytes of a fixed pattern that differs per `seed`.
Bytes pattern_bytes(std::size_t n, std::uint8_t seed = 1);

// Every item of a reply stream, until the store ends it.
template <class T>
asio::awaitable<std::vector<T>> drain(api::ItemReceiver<T> rx) {
  std::vector<T> out;
  while (auto item = co_await rx.recv()) out.push_back(std::move(*item));
  co_return out;
}

// Imports `data` with ImportBytes and gives every progress item.
asio::awaitable<std::vector<protocol::ImportProgressItem>> import_bytes(BlobStoreClient client, Bytes data,
                                                                       protocol::BlobFormat format = protocol::BlobFormat::Raw,
                                                                       protocol::Scope scope = 0);
// The hash of the final Done item, if the stream ended with one.
std::optional<Hash> done_hash(const std::vector<protocol::ImportProgressItem>& items);
// "Size(3)", "CopyProgress(3)", "CopyDone", "Done", "Error": the shape of a
// progress stream.
std::vector<std::string> progress_shape(const std::vector<protocol::ImportProgressItem>& items);

// A verified import under way: the client's ends of its item channel and of
// its reply.
struct BaoImport {
  api::ItemSender<protocol::BaoImportRun> items;
  platform::runtime::oneshot::Receiver<protocol::UnitResult> reply;
};
asio::awaitable<BaoImport> start_bao_import(BlobStoreClient client, Hash hash, std::uint64_t size);
// Sends the pair of `node` from the 64 bytes at `at` of an outboard.
asio::awaitable<void> send_parent(BaoImport& import, std::uint64_t node, const std::vector<std::uint8_t>& outboard,
                                  std::size_t at);
// Sends [offset, offset + len) of `data` as one leaf.
asio::awaitable<void> send_leaf(BaoImport& import, Bytes data, std::uint64_t offset, std::size_t len);
// The verified items of `ranges` of `data`, as a sender makes them.
std::vector<protocol::BaoImportItem> verified_items(const Bytes& data, const ChunkRanges& ranges);
// Closes the item channel and gives the store's reply (none when it dropped it).
asio::awaitable<std::optional<protocol::UnitResult>> finish_bao_import(BaoImport import);

// The items of an export of `ranges` of `hash`, until the store ends them.
asio::awaitable<std::vector<protocol::ExportBaoItem>> export_bao(BlobStoreClient client, Hash hash, ChunkRanges ranges);

// Checks an export's items with the verifying decoder against `hash`: the
// first is Size, each Parent and Leaf is the one due and verifies, the last
// is Done. Gives the size and the verified leaf bytes (offset, bytes) in
// order, or a description of the first fault.
struct VerifiedExport {
  std::uint64_t size = 0;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> leaves;
};
std::expected<VerifiedExport, std::string> verify_export(const Hash& hash, const ChunkRanges& ranges,
                                                         const std::vector<protocol::ExportBaoItem>& items);
// The bytes of `data` that the chunks of `ranges` (cut to its size) select,
// in order: what a verified export of them must carry.
std::vector<std::uint8_t> selected_bytes(const Bytes& data, const ChunkRanges& ranges);
// The leaves' bytes in order, joined.
std::vector<std::uint8_t> joined(const VerifiedExport& e);

}  // namespace quay_blobs::store::testing

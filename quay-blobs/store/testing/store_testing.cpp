/*
 * Speaks to a store over its message channels and judges what comes back with the platform's bao
 * encoder and decoder instead of the store's own word. A verified import runs in a fixed order:
 * start_bao_import opens the channels, runs of items are sent, and finish_bao_import takes the
 * ends over, closes the item channel and awaits the reply. For an export, the collected items are
 * rebuilt into the encoded byte stream and decoded against the hash, and the leaf bytes can then
 * be compared with those cut straight from the data.
 */
#include "quay-blobs/store/testing/store_testing.hpp"

#include "platform/bao/decoder.hpp"
#include "platform/bao/encoder.hpp"
#include "platform/bao/outboard.hpp"
#include "platform/bao/tree.hpp"
#include "platform/error/overloaded.hpp"

#include <gtest/gtest.h>

namespace quay_blobs::store::testing {

using platform::error::overloaded;
namespace ip = protocol::import_progress;
namespace eb = protocol::export_bao;

namespace {
platform::runtime::RuntimeOptions two_workers() {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}
}  // namespace

TestRuntime::TestRuntime() : runtime_(two_workers()) {}

// The hash and size are passed on as claimed, with no data here to check them against. The item
// channel holds 8 runs; a further send waits until the store takes one.
asio::awaitable<BaoImport> start_bao_import(BlobStoreClient client, Hash hash, std::uint64_t size) {
  auto [items_tx, items_rx] = platform::runtime::mpsc::channel<protocol::BaoImportRun>(8);
  auto [reply_tx, reply_rx] = platform::runtime::oneshot::channel<protocol::UnitResult>();
  api::StoreMessage message(
      api::ImportBaoMsg{protocol::ImportBaoRequest{hash, size}, std::move(reply_tx), std::move(items_rx), {}});
  const bool sent = co_await client.send(std::move(message));
  EXPECT_TRUE(sent);
  co_return BaoImport{std::move(items_tx), std::move(reply_rx)};
}

// `at` counts bytes: the left hash is read from at to at + 32 and the right one from there to at +
// 64, so the caller must pass an outboard that reaches that far and keep it alive until the await
// ends.
asio::awaitable<void> send_parent(BaoImport& import, std::uint64_t node, const std::vector<std::uint8_t>& outboard,
                                  std::size_t at) {
  const std::span<const std::uint8_t> pair(outboard.data() + at, 64);
  protocol::BaoImportItem item(
      protocol::bao_import::Parent{node, Hash::from_bytes(pair.subspan(0, 32)), Hash::from_bytes(pair.subspan(32, 32))});
  protocol::BaoImportRun run;
  run.push_back(std::move(item));
  auto sent = co_await import.items.send(std::move(run));
  EXPECT_TRUE(sent);
}

asio::awaitable<void> send_leaf(BaoImport& import, Bytes data, std::uint64_t offset, std::size_t len) {
  protocol::BaoImportRun run;
  run.emplace_back(protocol::bao_import::Leaf{offset, data.slice(static_cast<std::size_t>(offset), len)});
  auto sent = co_await import.items.send(std::move(run));
  EXPECT_TRUE(sent);
}

std::vector<protocol::BaoImportItem> verified_items(const Bytes& data, const ChunkRanges& ranges) {
  const auto ob = platform::bao::compute_outboard(data.span());
  platform::bao::RangeEncoder enc(ob.root, data.size(), ranges);
  platform::bao::MemReader d(data.span());
  platform::bao::MemReader o(ob.data);
  std::vector<protocol::BaoImportItem> out;
  while (auto item = enc.next(d, o)) {
    if (auto* p = std::get_if<platform::bao::ParentItem>(&**item)) {
      out.emplace_back(protocol::bao_import::Parent{p->node, Hash(p->left), Hash(p->right)});
    } else {
      auto& l = std::get<platform::bao::LeafItem>(**item);
      out.emplace_back(protocol::bao_import::Leaf{l.offset, Bytes(std::move(l.data))});
    }
  }
  return out;
}

// Moving the sender into a block of its own destroys it at the brace, which closes the channel.
// This has to come before the await: the store learns from the close that no more items follow,
// and waiting with the sender open could wait forever.
asio::awaitable<std::optional<protocol::UnitResult>> finish_bao_import(BaoImport import) {
  { auto closing = std::move(import.items); }
  co_return co_await import.reply.recv();
}

Bytes pattern_bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  // The xorshift steps below would keep a zero state at zero. The start is never zero: the factor
  // is odd and seed + 1u, computed as unsigned, is 1 to 256, so the product modulo 2^32 cannot
  // vanish and differs per seed. With the same seed a shorter pattern is a prefix of a longer one.
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return Bytes(std::move(v));
}

asio::awaitable<std::vector<protocol::ImportProgressItem>> import_bytes(BlobStoreClient client, Bytes data,
                                                                       protocol::BlobFormat format,
                                                                       protocol::Scope scope) {
  protocol::ImportBytes request{std::move(data), format, scope};
  api::AddProgress add = api::blobs_import_bytes(client, std::move(request));
  std::vector<protocol::ImportProgressItem> out;
  while (auto item = co_await add.next()) out.push_back(std::move(*item));
  co_return out;
}

std::optional<Hash> done_hash(const std::vector<protocol::ImportProgressItem>& items) {
  if (items.empty()) return std::nullopt;
  // Only the last item counts: a stream that ends with Error, or goes on after Done, gives no
  // hash.
  const auto* done = std::get_if<ip::Done>(&items.back());
  if (done == nullptr) return std::nullopt;
  return done->tag.hash();
}

std::vector<std::string> progress_shape(const std::vector<protocol::ImportProgressItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // std::visit needs one return type from all the lambdas, so the fixed names are made
    // std::string. A new kind of item will not compile until it gets a case here.
    out.push_back(std::visit(
        overloaded{
            [](const ip::CopyProgress& p) { return "CopyProgress(" + std::to_string(p.offset) + ")"; },
            [](const ip::Size& s) { return "Size(" + std::to_string(s.size) + ")"; },
            [](const ip::CopyDone&) { return std::string("CopyDone"); },
            [](const ip::OutboardProgress& p) { return "OutboardProgress(" + std::to_string(p.offset) + ")"; },
            [](const ip::Done&) { return std::string("Done"); },
            [](const ip::Error& e) { return "Error(" + e.error.message() + ")"; },
        },
        item));
  }
  return out;
}

asio::awaitable<std::vector<protocol::ExportBaoItem>> export_bao(BlobStoreClient client, Hash hash,
                                                                 ChunkRanges ranges) {
  protocol::ExportBaoRequest request{hash, std::move(ranges)};
  auto rx = co_await api::blobs_export_bao(client, std::move(request), api::reply_capacity);
  // A failed call becomes an empty list, which verify_export reports as "no items".
  if (!rx) co_return std::vector<protocol::ExportBaoItem>{};
  co_return co_await drain(std::move(*rx));
}

std::expected<VerifiedExport, std::string> verify_export(const Hash& hash, const ChunkRanges& ranges,
                                                         const std::vector<protocol::ExportBaoItem>& items) {
  if (items.empty()) return std::unexpected("no items");
  const auto* size = std::get_if<eb::Size>(&items.front());
  if (size == nullptr) return std::unexpected("the first item is not Size");
  if (!std::holds_alternative<eb::Done>(items.back())) {
    const auto* e = std::get_if<eb::Error>(&items.back());
    return std::unexpected(e ? "error item: " + e->error.message() : std::string("the last item is not Done"));
  }
  // The items as a reader receives them: parents as their 64 bytes, leaves
  // as their data. How leaves are cut into items is the sender's affair.
  std::vector<std::uint8_t> wire;
  for (std::size_t i = 1; i + 1 < items.size(); ++i) {
    if (const auto* parent = std::get_if<eb::Parent>(&items[i])) {
      wire.insert(wire.end(), parent->left.as_bytes().begin(), parent->left.as_bytes().end());
      wire.insert(wire.end(), parent->right.as_bytes().begin(), parent->right.as_bytes().end());
    } else if (const auto* leaf = std::get_if<eb::Leaf>(&items[i])) {
      wire.insert(wire.end(), leaf->data.span().begin(), leaf->data.span().end());
    } else {
      return std::unexpected("item " + std::to_string(i) + " is neither a parent nor a leaf");
    }
  }
  VerifiedExport out;
  out.size = size->size;
  // The decoder gets the ranges uncut and works out by itself which parents and leaves are due.
  // Offsets in the result come from it, not from the items, and leaf bytes are copied so that they
  // outlast `wire`.
  auto used = platform::bao::decode_ranges(hash.as_bytes(), size->size, ranges, wire,
                                           [&out](const platform::bao::DecodedItem& item) {
                                             if (const auto* leaf = std::get_if<platform::bao::LeafView>(&item)) {
                                               out.leaves.emplace_back(leaf->offset, std::vector<std::uint8_t>(
                                                                                         leaf->data.begin(), leaf->data.end()));
                                             }
                                           });
  if (!used) return std::unexpected("decoding: " + used.error().message());
  // The decoder stops once the ranges are served, so extra items after a valid encoding show only
  // as unused bytes.
  if (*used != wire.size()) return std::unexpected("bytes left after the encoding");
  return out;
}

std::vector<std::uint8_t> selected_bytes(const Bytes& data, const ChunkRanges& ranges) {
  const ChunkRanges cut = platform::bao::truncate_ranges(ranges, data.size());
  const auto bytes = platform::bao::bytes_of_chunks(cut, data.size());
  std::vector<std::uint8_t> out;
  const auto b = bytes.boundaries();
  for (std::size_t i = 0; i < b.size(); i += 2) {
    // Boundaries alternate between start and end, and an odd count leaves the last range open to
    // the end of the data: {0, 1024, 2048} over 3000 bytes gives 0 to 1024 and 2048 to 3000.
    const std::uint64_t end = i + 1 < b.size() ? b[i + 1] : data.size();
    out.insert(out.end(), data.span().begin() + static_cast<std::ptrdiff_t>(b[i]),
               data.span().begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

std::vector<std::uint8_t> joined(const VerifiedExport& e) {
  std::vector<std::uint8_t> out;
  // Offsets are dropped and gaps closed, just as selected_bytes does, so separate ranges can be
  // compared as one run of bytes.
  for (const auto& [offset, bytes] : e.leaves) out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace quay_blobs::store::testing

// Shared pieces of the serving tests: a reader's raw exchanges and fetches,
// and waiting for a condition that other tasks make true.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <asio/this_coro.hpp>

#include "platform/net/connection.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/get/fetch.hpp"
#include "quay-blobs/get/request.hpp"
#include "quay-blobs/get/testing/test_store.hpp"

#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (false)

namespace lumbrel_core::transport::quay::handler::testing {

struct Reply {
  std::optional<std::uint64_t> reset;
  std::vector<std::uint8_t> bytes;
};

// Sends `request` on a new stream and reads the answer to its end.
inline asio::awaitable<Reply> exchange(platform::net::Connection connection, std::vector<std::uint8_t> request) {
  Reply reply;
  auto bi = co_await connection.open_bi();
  if (!bi) {
    ADD_FAILURE() << "no stream";
    co_return reply;
  }
  if (!request.empty()) (void)co_await bi->first.write_all(std::span<const std::uint8_t>(request));
  (void)bi->first.finish();
  auto body = co_await bi->second.read_to_end(64u << 20);
  if (body) {
    reply.bytes = body->to_vector();
  } else if (const auto* read = body.error().get<platform::net::ReadError>()) {
    if (const auto* reset = read->get<platform::net::ReadErrorVariants::Reset>()) reply.reset = reset->code;
  }
  co_return reply;
}

inline std::vector<std::uint8_t> get_bytes(const quay_blobs::protocol::Hash& hash,
                                           quay_blobs::protocol::ChunkRanges ranges =
                                               quay_blobs::protocol::ChunkRanges::all()) {
  return quay_blobs::get::encode_get_request(quay_blobs::get::single_blob_request(hash, std::move(ranges)));
}

// The blob fetched whole with the blob library, or nothing when it failed.
inline asio::awaitable<std::optional<std::vector<std::uint8_t>>> fetch(platform::net::Connection connection,
                                                                       quay_blobs::protocol::Hash hash) {
  quay_blobs::get::testing::TestStore store;
  auto client = store.start(co_await asio::this_coro::executor);
  auto fetched = co_await quay_blobs::get::remote_fetch_task(client, connection,
                                                            quay_blobs::hash::HashAndFormat::raw(hash),
                                                            quay_blobs::get::ProgressSink{});
  if (!fetched) co_return std::nullopt;
  co_await store.imports_done(client);
  co_return store.complete_bytes(hash);
}

// Waits (at most 10 s) until `condition` holds; false when it never did.
inline asio::awaitable<bool> eventually(std::function<bool()> condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await platform::runtime::sleep(std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace lumbrel_core::transport::quay::handler::testing

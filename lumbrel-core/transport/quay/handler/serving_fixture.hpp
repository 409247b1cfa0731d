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
#include "platform/net/endpoint.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/get/fetch.hpp"
#include "quay-blobs/get/request.hpp"
#include "quay-blobs/get/testing/link.hpp"
#include "quay-blobs/get/testing/test_store.hpp"
#include "platform/crypto/random.hpp"

#include <filesystem>
#include <fstream>


namespace lumbrel_core::transport::quay::handler::testing {

struct Reply {
  std::optional<std::uint64_t> reset;
  std::vector<std::uint8_t> bytes;
};

// An endpoint on real QUIC at 127.0.0.1 (a free port) accepting `alpns`.
inline platform::net::Endpoint quic_endpoint(platform::runtime::Runtime& rt, std::vector<std::string> alpns) {
  platform::net::EndpointOptions eo(platform::net::SecretKey::generate());
  eo.bind_addrs = {platform::net::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  eo.alpns = std::move(alpns);
  return *platform::net::Endpoint::bind(rt.executor(), std::move(eo));
}

// A file of `size` bytes: random, or all `fill` when that is not 0.
inline void write_file(const std::filesystem::path& p, std::size_t size, std::uint8_t fill = 0) {
  std::filesystem::create_directories(p.parent_path());
  std::vector<std::uint8_t> bytes(size, fill);
  if (fill == 0) platform::crypto::random_bytes(bytes);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

// A new stream with `request` sent and its direction finished; the answer
// is left to the caller.
inline asio::awaitable<std::optional<std::pair<platform::net::SendStream, platform::net::RecvStream>>> send_request(
    platform::net::Connection connection, std::vector<std::uint8_t> request) {
  auto bi = co_await connection.open_bi();
  if (!bi) co_return std::nullopt;
  (void)co_await bi->first.write_all(std::span<const std::uint8_t>(request));
  (void)bi->first.finish();
  co_return std::move(*bi);
}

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

// Waits (at most 30 s: a loaded machine is slow) until `condition` holds;
// false when it never did.
inline asio::awaitable<bool> eventually(std::function<bool()> condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await platform::runtime::sleep(std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace lumbrel_core::transport::quay::handler::testing

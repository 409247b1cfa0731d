// A small store actor for tests of the client and the collector: blobs, tags,
// temporary tags and a protected set in memory, answering the requests those
// callers send, with hooks to script other answers and to change the store
// between requests. It records every request's debug form.
//
// Like a real store, it answers the cheap requests itself, in order, and runs
// every streaming reply (listing, export) as a task of its own from a snapshot
// taken when the request is handled, so a slow reader never holds up the other
// requests.
//
// Single-threaded: run it and its clients on one io_context.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quay-blobs/api/client.hpp"

namespace quay_blobs::api::testing {

struct FakeStore {
  std::map<Hash, Bytes> blobs;
  std::map<Tag, HashAndFormat> tags;
  std::vector<HashAndFormat> temp_tags;
  std::set<Hash> protected_hashes;
  // Every request the store received, in its debug form.
  std::vector<std::string> requests;
  // Every delete the store received.
  std::vector<BlobDeleteRequest> deletes;

  // Runs before a message is handled; it may change the store. Returning true
  // means the hook answered (or dropped) the message itself.
  std::function<bool(FakeStore&, StoreMessage&)> before;
  // Failures to give.
  std::optional<std::size_t> list_error_after;  // an error item after this many hashes
  bool fail_sync = false;
  bool fail_clear_protected = false;
  std::optional<std::size_t> tag_list_error_at;  // an error item at this position
  // Set (by a hook) to end the actor after the message in hand: the store then
  // stops answering and every later send fails.
  bool stop = false;

  // The actor: answers until every client is gone.
  asio::awaitable<void> run(ItemReceiver<StoreMessage> rx);
  // Starts the actor on `ctx` and gives a client of it.
  BlobStoreClient start(asio::io_context& ctx, std::size_t capacity = 32);

  std::size_t count(std::string_view prefix) const;

 private:
  void handle(StoreMessage& msg);
};

Hash hash_of(std::uint8_t seed);
Bytes hash_seq_bytes(const std::vector<Hash>& hashes);

namespace detail {
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}
}  // namespace detail

// Runs `a` to its end on `ctx` and gives its result; then lets the store
// finish what it started.
template <class T>
T run_to_end(asio::io_context& ctx, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(ctx, detail::store_result(std::move(a), &out), asio::detached);
  ctx.restart();
  while (!out && ctx.run_one() > 0) {
  }
  ctx.restart();
  ctx.poll();
  return std::move(*out);
}

}  // namespace quay_blobs::api::testing
